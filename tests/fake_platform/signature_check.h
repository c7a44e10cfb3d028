#pragma once
// The platform's side of request signing, written from the signing rules
// (OpenSSL's MD5 and DES, nothing of the client's code): the fake platform
// checks every signed request with it.

#include <string>

namespace fake {

struct SigningKeys {
  std::string system_token = "5f2b8c1e9a7d4e6f8b0c3a1d2e4f6a8b9c0d1e2f";
  std::string cipher_key = "rv8Key01";
  std::string cipher_iv = "rv8Iv_02";
};

struct SignatureCheck {
  bool ok = false;
  std::string why;  // what did not match
  explicit operator bool() const { return ok; }
};

// Upper-case hexadecimal of DES-CBC/PKCS#7 under the keys, and of MD5.
std::string des_cbc_hex(const std::string& plain, const SigningKeys& keys);
std::string md5_hex(const std::string& bytes);

// sign = DES(lower(MD5(lower(text)))).
std::string expected_sign(const std::string& signed_text, const SigningKeys& keys);

// A signed query as received (raw, before any decoding): everything before
// "&sign=" is the signed text. System-signed queries must carry the system
// token; user-signed ones the given user number and token.
SignatureCheck check_system_query(const std::string& raw_query, const SigningKeys& keys);
SignatureCheck check_user_query(const std::string& raw_query, const SigningKeys& keys, unsigned long long ravo_id,
                                const std::string& token);

// A JSON envelope: the raw "data" text is the signed text.
SignatureCheck check_system_envelope(const std::string& body, const SigningKeys& keys);
SignatureCheck check_user_envelope(const std::string& body, const SigningKeys& keys, unsigned long long ravo_id,
                                   const std::string& token);

// "jsondata=E&checkdata=C" with C = DES(MD5(E)), the digest in upper case.
SignatureCheck check_checked_form(const std::string& body, const SigningKeys& keys);

// The raw "data" text of an envelope; empty when the body is not one.
std::string envelope_data(const std::string& body);

}  // namespace fake
