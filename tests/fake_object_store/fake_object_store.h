#pragma once
// A fake cloud object store on loopback (plain HTTP, path-style addresses
// "/<bucket>/<key>"). It checks each request's "Authorization: OSS id:sig"
// header with its own signing code (OpenSSL), the security token and the
// Date, keeps only whole uploads, answers each object's ETag (its MD5, as the
// storage does for an object put in one piece), and can be scripted to
// refuse, stall or cut the next transfer of a key.
//
//   fake::FakeObjectStore store(tmp.path());
//   ObjectStore client({store.key_id(), store.secret(), store.endpoint(), store.bucket(), store.token()}, true);
//   store.next("GET", "savedata/1/2/savedata.zip", fake::Reply::cut(std::string(1 << 20, 'x')));

#include "tests/fake_platform/fake_platform.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace fake {

class FakeObjectStore {
 public:
  explicit FakeObjectStore(const std::filesystem::path& folder);

  std::string endpoint() const;  // "http://127.0.0.1:<port>"
  std::string key_id() const { return "STS.testkeyid"; }
  std::string secret() const { return "test/secret+key=="; }
  std::string bucket() const { return "ravo-saves"; }
  std::string token() const { return "security\"token/with+odd=chars"; }

  // Serves put and get of this object key.
  void serve(const std::string& key);
  // The next request of that method for the key gets this reply instead.
  void next(const std::string& method, const std::string& key, Reply reply);

  std::optional<std::string> object(const std::string& key) const;
  void put_object(const std::string& key, std::string bytes);
  int refused_signatures() const;
  FakePlatform& http() { return http_; }

 private:
  Reply handle(const std::string& key, const Request& request);

  FakePlatform http_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> objects_;                   // guarded by mutex_
  std::map<std::string, std::deque<Reply>> scripted_;            // "METHOD key"; guarded by mutex_
  int refused_ = 0;                                              // guarded by mutex_
};

// base64(HMAC-SHA1(secret, text)) by OpenSSL.
std::string oss_signature(const std::string& secret, const std::string& text);

}  // namespace fake
