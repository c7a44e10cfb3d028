// DES-CBC through OpenSSL's block functions: version 3 keeps DES in its
// EVP interface only with the legacy provider loaded.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "tests/fake_platform/signature_check.h"

#include <openssl/des.h>
#include <openssl/evp.h>
#include <rapidjson/document.h>

#include <cctype>
#include <cstring>
#include <map>
#include <vector>

namespace fake {
namespace {

// Two characters per byte, high nibble first, so n bytes give 2n characters: a 16-byte MD5 digest
// gives 32.
std::string hex_upper(const unsigned char* bytes, std::size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

SignatureCheck fail(std::string why) { return {false, std::move(why)}; }

// Query parameters split as they arrived (no decoding).
std::multimap<std::string, std::string> raw_params(const std::string& query) {
  std::multimap<std::string, std::string> out;
  std::size_t start = 0;
  // The loop runs once more after the last '&', so an empty query or a trailing '&' yields one
  // entry with an empty name. A part without '=' gets an empty value, and repeated names are all
  // kept.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string part = query.substr(start, end - start);
    auto eq = part.find('=');
    out.emplace(part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

// Returns a sentinel rather than "" for an absent key, so an expected empty value, such as a token
// of "", passes only when the parameter is present and empty.
std::string one(const std::multimap<std::string, std::string>& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? "\x01missing" : it->second;
}

SignatureCheck check_query(const std::string& raw_query, const SigningKeys& keys,
                           const std::map<std::string, std::string>& expect) {
  // The last "&sign=" splits the query, and 6 skips that marker. Expected parameters are compared
  // first, then the platform, the sign's length and finally the sign itself; the first mismatch is
  // reported.
  auto at = raw_query.rfind("&sign=");
  if (at == std::string::npos) return fail("no &sign=");
  std::string signed_text = raw_query.substr(0, at);
  std::string sign = raw_query.substr(at + 6);
  auto params = raw_params(signed_text);
  for (const auto& [k, v] : expect)
    if (one(params, k) != v) return fail(k + " is '" + one(params, k) + "', expected '" + v + "'");
  if (one(params, "platform") != "2") return fail("platform is not 2");
  // 80 follows from the scheme: the 32 hex characters of MD5 become 32 bytes, PKCS#7 pads them to
  // 40, and 40 bytes give 80 hex characters.
  if (sign.size() != 80) return fail("sign has " + std::to_string(sign.size()) + " characters");
  std::string want = expected_sign(signed_text, keys);
  if (sign != want) return fail("sign " + sign + " differs from " + want);
  return {true, {}};
}

SignatureCheck check_envelope(const std::string& body, const SigningKeys& keys,
                              const std::map<std::string, std::string>& strings, const unsigned long long* ravo_id) {
  rapidjson::Document doc;
  // The members are checked before the signature, which is computed over the raw data text, not a
  // re-serialized value, so the payload's spacing and member order matter.
  doc.Parse(body.c_str(), body.size());
  if (doc.HasParseError() || !doc.IsObject()) return fail("envelope is not a JSON object");
  if (!doc.HasMember("data")) return fail("no data member");
  for (const auto& [k, v] : strings) {
    if (!doc.HasMember(k.c_str()) || !doc[k.c_str()].IsString()) return fail("no text member " + k);
    if (doc[k.c_str()].GetString() != v) return fail(k + " is '" + doc[k.c_str()].GetString() + "'");
  }
  if (ravo_id) {
    // The user number must be a JSON unsigned 64-bit number equal to the given one; a quoted
    // number fails.
    if (!doc.HasMember("ravoId") || !doc["ravoId"].IsUint64() || doc["ravoId"].GetUint64() != *ravo_id)
      return fail("ravoId differs");
  }
  if (!doc.HasMember("platform") || !doc["platform"].IsInt() || doc["platform"].GetInt() != 2)
    return fail("platform is not 2");
  if (!doc.HasMember("sign") || !doc["sign"].IsString()) return fail("no sign");
  std::string data = envelope_data(body);
  std::string want = expected_sign(data, keys);
  if (doc["sign"].GetString() != want) return fail("sign differs from " + want);
  return {true, {}};
}

}  // namespace

std::string md5_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr);
  return hex_upper(digest, n);
}

std::string des_cbc_hex(const std::string& plain, const SigningKeys& keys) {
  // Keys shorter than 8 bytes yield an empty string; longer ones are cut to their first 8 bytes,
  // and the key's parity is not checked.
  if (keys.cipher_key.size() < 8 || keys.cipher_iv.size() < 8) return {};
  DES_cblock key, iv;
  std::memcpy(key, keys.cipher_key.data(), 8);
  std::memcpy(iv, keys.cipher_iv.data(), 8);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&key, &schedule);
  std::vector<unsigned char> in(plain.begin(), plain.end());
  // PKCS#7 always pads: 5 bytes get three bytes of 3, and 8 bytes get a whole block of eight 8s,
  // so the output is always longer than the input.
  std::size_t pad = 8 - in.size() % 8;
  in.insert(in.end(), pad, static_cast<unsigned char>(pad));
  std::vector<unsigned char> out(in.size());
  DES_ncbc_encrypt(in.data(), out.data(), static_cast<long>(in.size()), &schedule, &iv, DES_ENCRYPT);
  return hex_upper(out.data(), out.size());
}

std::string expected_sign(const std::string& signed_text, const SigningKeys& keys) {
  // Both the text and the digest are lower-cased, so the hex fed to DES is lower case although
  // md5_hex returns upper case.
  return des_cbc_hex(lower(md5_hex(lower(signed_text))), keys);
}

SignatureCheck check_system_query(const std::string& raw_query, const SigningKeys& keys) {
  return check_query(raw_query, keys, {{"systoken", keys.system_token}});
}

SignatureCheck check_user_query(const std::string& raw_query, const SigningKeys& keys, unsigned long long ravo_id,
                                const std::string& token) {
  return check_query(raw_query, keys, {{"ravoId", std::to_string(ravo_id)}, {"token", token}});
}

SignatureCheck check_system_envelope(const std::string& body, const SigningKeys& keys) {
  return check_envelope(body, keys, {{"sysToken", keys.system_token}}, nullptr);
}

SignatureCheck check_user_envelope(const std::string& body, const SigningKeys& keys, unsigned long long ravo_id,
                                   const std::string& token) {
  return check_envelope(body, keys, {{"token", token}}, &ravo_id);
}

SignatureCheck check_checked_form(const std::string& body, const SigningKeys& keys) {
  const std::string head = "jsondata=";
  // Unlike expected_sign, nothing is lower-cased here; E is digested as it arrived, without form
  // decoding, up to the first "&checkdata=", whose 11 characters are skipped.
  if (body.compare(0, head.size(), head) != 0) return fail("body does not start with jsondata=");
  auto at = body.find("&checkdata=");
  if (at == std::string::npos) return fail("no &checkdata=");
  std::string encoded = body.substr(head.size(), at - head.size());
  std::string check = body.substr(at + 11);
  std::string want = des_cbc_hex(md5_hex(encoded), keys);
  if (check != want) return fail("checkdata differs from " + want);
  return {true, {}};
}

std::string envelope_data(const std::string& body) {
  const std::string head = R"({"data":)";
  if (body.compare(0, head.size(), head) != 0) return {};
  // The envelope's own members follow the payload, so the last one found is theirs.
  std::size_t end = std::string::npos;
  // The later of the last sysToken marker and the last ravoId marker ends the payload: for
  // {"data":{"a":1},"ravoId":5,...} the data text is {"a":1}.
  for (const char* marker : {R"(,"sysToken":")", R"(,"ravoId":)"}) {
    auto at = body.rfind(marker);
    if (at != std::string::npos && (end == std::string::npos || at > end)) end = at;
  }
  // With no marker the body is not taken as an envelope, and "" is returned.
  if (end == std::string::npos || end < head.size()) return {};
  return body.substr(head.size(), end - head.size());
}

}  // namespace fake
