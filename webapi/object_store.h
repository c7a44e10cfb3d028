#pragma once
// A small client of the cloud object storage that keeps save archives: put
// and get of one object, with the storage's header signing (HMAC-SHA1 of the
// request's canonical text under the temporary access key secret) and its
// security token.
//
// The file is streamed in both directions, never held whole in memory. A get
// writes to "<path>.part" and renames it over the path only when the whole
// object arrived with a 2xx answer, so a cut transfer or an error page never
// replaces a good file.

#include <cstdint>
#include <functional>
#include <string>

namespace Trel {

// Temporary credentials, as the platform hands them out.
struct AliOSSConfig {
  std::string accessKeyId;
  std::string accessKeySecret;
  std::string ossEndpoint;  // "host[:port]", optionally with a scheme
  std::string bucketName;
  std::string securityToken;
};

struct ObjectStoreResult {
  bool ok = false;
  long http_status = 0;  // 0 when no answer came
  std::string code;      // the storage's error code ("NoSuchKey", ...), or the transport error
  std::string message;
  std::string request_id;
  // The storage's ETag of the object, quotes removed; for an object put in
  // one piece it is the MD5 of its bytes in hex. "" when none came.
  std::string etag;
};

// Called during a transfer with (bytes done, bytes in all; 0 when unknown).
// Returning false ends the transfer.
using ObjectStoreProgress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// base64(HMAC-SHA1(secret, text)).
std::string oss_sign(const std::string& secret, const std::string& text);

// The text the storage signs: verb, Content-MD5, Content-Type, Date, the
// "x-oss-" headers (lower-case names, sorted, "name:value\n" each), then
// "/<bucket>/<key>".
std::string oss_string_to_sign(const std::string& verb, const std::string& content_type,
                               const std::string& date, const std::string& security_token,
                               const std::string& bucket, const std::string& key);

class ObjectStore {
 public:
  // Plain-HTTP endpoints are refused unless allow_http (tests); an endpoint
  // without a scheme is reached over HTTPS.
  ObjectStore(AliOSSConfig config, bool allow_http);

  ObjectStoreResult PutObject(const std::string& key, const std::string& file_path,
                              const ObjectStoreProgress& progress = {}) const;
  ObjectStoreResult GetObject(const std::string& key, const std::string& file_path,
                              const ObjectStoreProgress& progress = {}) const;

  // The address of the object: "<scheme>://<bucket>.<endpoint>/<key>", or
  // "<scheme>://<endpoint>/<bucket>/<key>" when the endpoint is a numeric
  // address (which cannot carry the bucket as a name label).
  std::string ObjectUrl(const std::string& key) const;

 private:
  ObjectStoreResult transfer(bool put, const std::string& key, const std::string& file_path,
                             const ObjectStoreProgress& progress) const;

  AliOSSConfig config_;
  bool allow_http_;
};

}  // namespace Trel
