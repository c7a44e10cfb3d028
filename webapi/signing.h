#pragma once
// Signed requests of the platform web API.
//
// System-signed requests carry the platform's fixed system token
// ("SystemToken", a deployment setting), user-signed ones the signed-in
// user's number and session token (the current session, below). The
// signature is DES(MD5(lower-cased payload)) in upper-case hexadecimal; the
// payload itself travels unchanged.
// Replies are judged with the code key "resultCode" and the data key "result"
// (GetUserSignedWithKeys lets the caller choose).

#include "webapi/client_request.h"
#include "webapi/session.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Trel {
// DesEncryptToHex(to_lower(Md5HexOfString(text))): 80 upper-case digits.
std::string make_sign(std::string_view text);
// DesEncryptToHex(Md5Hex(text)), the digest not lowered: 80 digits.
std::string make_check_data(std::string_view text);
}  // namespace Trel

namespace ClientRequest {

// The platform's system token (40 hexadecimal characters).
std::string SystemToken();

// The session the user-signed requests carry (webapi/session.h), read from
// one source. The client core's account gives its own as it is made, at
// start-up. Until then, and in programs and tests that have no account, the
// source is a fixed session: empty, or the one SetCurrentSession gives (which
// replaces whatever source was given before).
using Session = webapi::session;
void UseSessionSource(std::shared_ptr<const webapi::session_source> source);
Session CurrentSession();
void SetCurrentSession(std::uint64_t ravoId, std::string token);
void ClearCurrentSession();  // the empty session
std::uint64_t CurrentRavoId();
std::string CurrentToken();

// Form bodies: "jsondata=" + E + "&checkdata=" + make_check_data(E), E the
// JSON text percent-encoded with lower-case digits; the plain form has no
// check value.
ResponseResult PostCheckedForm(const std::string& url, std::string_view json, const Callbacks& callbacks = {});
ResponseResult PostJsonForm(const std::string& url, std::string_view json, const Callbacks& callbacks = {});

// JSON envelopes around the payload. A payload that is not exactly one JSON
// value is not sent (it could add or repeat members of the envelope); the
// call then takes the no-usable-reply path.
ResponseResult PostSystemSigned(const std::string& url, std::string_view data, const Callbacks& callbacks = {});
ResponseResult PostUserSigned(const std::string& url, std::string_view data, const Callbacks& callbacks = {});
ResponseResult PutUserSigned(const std::string& url, std::string_view data, const Callbacks& callbacks = {});

// Signed queries: the caller's query (already in its final, encoded form),
// the identification and "&sign=". GetUserSigned alone treats a JSON null
// "result" as no usable reply.
ResponseResult GetSystemSigned(const std::string& url, std::string_view query, const Callbacks& callbacks = {});
ResponseResult GetUserSigned(const std::string& url, std::string_view query, const Callbacks& callbacks = {});
ResponseResult GetUserSignedWithKeys(const std::string& url, std::string_view query, const char* codeKey,
                                     const char* dataKey, const Callbacks& callbacks = {});
ResponseResult DeleteUserSigned(const std::string& url, std::string_view query, const Callbacks& callbacks = {});

// The texts the helpers send, for callers and tests that need them as such.
std::string SystemSignedQuery(std::string_view query);
std::string UserSignedQuery(std::string_view query);
std::string SystemEnvelope(std::string_view data);
std::string UserEnvelope(std::string_view data);

}  // namespace ClientRequest
