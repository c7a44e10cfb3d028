/*
 * Serves object PUT and GET for chosen keys on a plain-HTTP FakePlatform, checking each request
 * the way the storage does before touching any data. serve registers one handler per key, and
 * every request for that key reaches handle. handle rebuilds the signed text from the headers that
 * arrived and checks the signature, the token and the Date. It then takes a reply queued by next
 * for "METHOD key" if there is one; otherwise it stores the upload or returns the stored bytes.
 * The objects, the queues and the refusal count share mutex_.
 */
#include "tests/fake_object_store/fake_object_store.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <vector>

namespace fake {
namespace {

Reply xml_error(int status, const std::string& code, const std::string& message) {
  return Reply::text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message +
                         "</Message><RequestId>FAKE-REQ-1</RequestId></Error>",
                     status, "application/xml");
}

// Within 15 minutes of now, as the storage demands.
bool date_is_fresh(const std::string& date) {
  // Parses an RFC 1123 date in GMT; timegm reads it as UTC. The window is open at both ends: a
  // Date 14 minutes old passes, one exactly 15 minutes old fails, and an unparsable Date fails.
  struct tm t{};
  if (strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &t) == nullptr) return false;
  const time_t when = timegm(&t);
  const time_t now = time(nullptr);
  return when > now - 15 * 60 && when < now + 15 * 60;
}

// The storage's ETag of an object put in one piece: the MD5 of its bytes.
std::string etag_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  // Each digest byte becomes two uppercase hex digits, high nibble first, and the whole is wrapped
  // in double quotes.
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out + "\"";
}

Reply with_etag(Reply reply, const std::string& bytes) {
  reply.headers["ETag"] = etag_of(bytes);
  return reply;
}

}  // namespace

std::string oss_signature(const std::string& secret, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &length);
  // Room for the base64 text plus the NUL that EVP_EncodeBlock writes. For SHA-1's 20 bytes that
  // is 4 * 7 + 1 = 29, and n comes back as 28.
  std::vector<unsigned char> out(4 * ((length + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), mac, static_cast<int>(length));
  return std::string(reinterpret_cast<char*>(out.data()), static_cast<std::size_t>(n));
}

namespace {
Options plain_http(const std::filesystem::path& folder) {
  Options o;
  o.https = false;
  o.folder = folder;
  return o;
}
}  // namespace

FakeObjectStore::FakeObjectStore(const std::filesystem::path& folder) : http_(plain_http(folder)) {}

std::string FakeObjectStore::endpoint() const { return "http://127.0.0.1:" + std::to_string(http_.port()); }

void FakeObjectStore::serve(const std::string& key) {
  const std::string path = "/" + bucket() + "/" + key;
  for (const char* method : {"PUT", "GET"}) {
    // key is captured by value so each lambda keeps its own copy. Setting a handler replaces any
    // replies scripted on the platform for that path.
    http_.on(method, path, [this, key](const Request& r) { return handle(key, r); });
  }
}

// Replies queue in the order given, and each one answers one matching request. Requests refused
// for their signature, token or date never take one.
void FakeObjectStore::next(const std::string& method, const std::string& key, Reply reply) {
  std::lock_guard lock(mutex_);
  scripted_[method + " " + key].push_back(std::move(reply));
}

std::optional<std::string> FakeObjectStore::object(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

// Seeds or overwrites an object directly, with no signature check and no count of requests.
void FakeObjectStore::put_object(const std::string& key, std::string bytes) {
  std::lock_guard lock(mutex_);
  objects_[key] = std::move(bytes);
}

int FakeObjectStore::refused_signatures() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

Reply FakeObjectStore::handle(const std::string& key, const Request& r) {
  // The signed text, built from what arrived.
  std::map<std::string, std::string> oss_headers;
  for (const auto& [name, value] : r.headers) {
    if (name.rfind("x-oss-", 0) == 0) oss_headers[name] = value;
  }
  // FakePlatform lowercases header names, so the "x-oss-" prefix test matches any casing. The
  // std::map then sorts those headers by name before they are appended. A missing header
  // contributes an empty line.
  std::string text = r.method + "\n" + r.header("content-md5") + "\n" + r.header("content-type") + "\n" +
                     r.header("date") + "\n";
  for (const auto& [name, value] : oss_headers) text += name + ":" + value + "\n";
  text += "/" + bucket() + "/" + key;
  const bool signed_ok = r.header("authorization") == "OSS " + key_id() + ":" + oss_signature(secret(), text);
  const bool token_ok = r.header("x-oss-security-token") == token();
  if (!signed_ok || !token_ok || !date_is_fresh(r.header("date"))) {
    std::lock_guard lock(mutex_);
    ++refused_;
    // A good signature with a bad token or a stale Date reports InvalidSecurityToken. Only a
    // signature mismatch reports SignatureDoesNotMatch.
    return xml_error(403, signed_ok ? "InvalidSecurityToken" : "SignatureDoesNotMatch", "refused");
  }
  // The lock stays held until the reply is built, so the stored object and its ETag come from the
  // same bytes.
  std::unique_lock lock(mutex_);
  auto& queue = scripted_[r.method + " " + key];
  // A scripted reply stands in for the whole operation: a scripted PUT stores nothing, and a
  // scripted GET ignores the stored object.
  if (!queue.empty()) {
    Reply scripted = std::move(queue.front());
    queue.pop_front();
    return scripted;
  }
  if (r.method == "PUT") {
    // The server read the whole body before calling us: a cut upload never gets here.
    const auto length = r.header("content-length");
    // Only a Content-Length header that disagrees with the body refuses the upload. A request
    // without that header is stored as it arrived.
    if (!length.empty() && std::stoull(length) != r.body.size()) return xml_error(400, "IncompleteBody", "short");
    objects_[key] = r.body;
    return with_etag(Reply::text("", 200), r.body);
  }
  // Only PUT and GET are routed here by serve, so anything else is a GET.
  const auto it = objects_.find(key);
  if (it == objects_.end()) return xml_error(404, "NoSuchKey", "The specified key does not exist.");
  return with_etag(Reply::text(it->second, 200, "application/octet-stream"), it->second);
}

}  // namespace fake
