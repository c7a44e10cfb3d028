/*
 * Signs and sends platform requests. Query-string requests get the caller's query plus an
 * identification part, which is the system token or the session's user number and token, and a
 * sign over the lower-cased whole. Body requests wrap one JSON value in an envelope with the
 * identification and a sign over the data alone. Each request reads the session once from an
 * atomically swapped source, so its number and token belong to one log-in. A signing failure
 * yields an empty text, which the senders turn into onNoResponse without touching the network;
 * replies go to evaluate_reply.
 */
#include "webapi/signing.h"

#include "foundation/deployment.h"
#include "foundation/json.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/url.h"
#include "webapi/cipher.h"
#include "webapi/detail/record_reply.h"
#include "webapi/detail/text.h"
#include "webapi/net_visit.h"

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <memory>
#include <utility>

namespace Trel {

// The sign is the lower-cased Md5HexOfString of the text, passed through DesEncryptToHex; callers
// treat an empty result as a failure to sign.
std::string make_sign(std::string_view text) {
  return DesEncryptToHex(Trel::to_lower(Md5HexOfString(text)));
}

// Unlike make_sign, the MD5 hex is not lower-cased first.
std::string make_check_data(std::string_view text) { return DesEncryptToHex(Md5Hex(text)); }

}  // namespace Trel

namespace ClientRequest {
namespace {

constexpr const char* kCodeKey = "resultCode";
constexpr const char* kDataKey = "result";

// A session that never changes: the source until the account gives its own,
// and the one SetCurrentSession gives.
class fixed_session final : public webapi::session_source {
 public:
  // Held as one shared immutable value, so every current() call returns the same pointer.
  explicit fixed_session(Session value) : value_(std::make_shared<const Session>(std::move(value))) {}
  std::shared_ptr<const Session> current() const override { return value_; }

 private:
  const std::shared_ptr<const Session> value_;
};

// Starts with an empty fixed session; UseSessionSource never stores null, so the loaded source can
// always be dereferenced.
std::atomic<std::shared_ptr<const webapi::session_source>>& session_source_slot() {
  static std::atomic<std::shared_ptr<const webapi::session_source>> slot{
      std::make_shared<const fixed_session>(Session{})};
  return slot;
}

// One whole value, read once per request.
std::shared_ptr<const Session> session_now() {
  // Stands in when a source returns null, so callers can always dereference the result.
  static const auto empty = std::make_shared<const Session>();
  auto current = session_source_slot().load()->current();
  return current ? current : empty;
}

// A text between the quotes of a JSON format, escaped.
std::string json_text(std::string_view s) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  // Example: a"b is written as "a\"b"; dropping the first and last character leaves a\"b, ready to
  // put between quotes.
  std::string quoted(buffer.GetString(), buffer.GetSize());
  return quoted.substr(1, quoted.size() - 2);
}

bool is_one_json_value(std::string_view text) {
  rapidjson::Document doc;
  return Trel::json::parse(doc, text) == Trel::json::parse_error::none;
}

std::string signed_query(std::string_view query, const std::string& identification) {
  // Cut at the first NUL; an empty query adds no leading '&'.
  std::string q(webapi::detail::up_to_nul(query));
  if (!q.empty()) q += '&';
  q += identification;
  // Example: query "appId=5" with "ravoId=7&token=Ab&platform=2" is signed as
  // "appid=5&ravoid=7&token=ab&platform=2", but it is sent in its original case with "&sign="
  // appended.
  std::string sign = Trel::make_sign(Trel::to_lower(std::string(q)));
  if (sign.empty()) return {};
  return q + "&sign=" + sign;
}

enum class verb { get, del };

using webapi::detail::reply_data;

ResponseResult send_signed_query(verb v, const std::string& url, const std::string& query, const char* codeKey,
                                 const char* dataKey, const Callbacks& callbacks, bool null_is_no_response,
                                 reply_data data = reply_data::whole) {
  // An empty query means signing failed, so nothing is sent.
  if (query.empty()) {
    Trel::log::error("webapi", "request to {} not sent: it could not be signed", url);
    return callbacks.onNoResponse();
  }
  NetVisit visit;
  // `null_is_no_response` and `data` pass straight to evaluate_reply; only GetUserSigned and
  // get_user_signed_record pass true for the former.
  std::string reply = v == verb::get ? visit.get(url, query) : visit.delete_method(url, query);
  return webapi::detail::evaluate_reply(std::move(reply), codeKey, dataKey, callbacks, null_is_no_response, data);
}

enum class body_verb { post, put };

ResponseResult send_body(body_verb v, const std::string& url, const std::string& body, const Callbacks& callbacks) {
  // An empty body comes from a failed envelope or check, so nothing is sent.
  if (body.empty()) return callbacks.onNoResponse();
  NetVisit visit;
  std::string reply = v == body_verb::post ? visit.post(url, body) : visit.put(url, body);
  return webapi::detail::evaluate_reply(std::move(reply), kCodeKey, kDataKey, callbacks, false, reply_data::whole);
}

std::string envelope(std::string_view data, const std::string& identification) {
  data = webapi::detail::up_to_nul(data);
  // The data is inserted unquoted, so it must parse as one JSON value or the envelope would be
  // malformed.
  if (!is_one_json_value(data)) {
    Trel::log::error("webapi", "payload is not one JSON value; request not sent");
    return {};
  }
  // The sign covers only the lower-cased data, not the identification.
  std::string sign = Trel::make_sign(Trel::to_lower(std::string(data)));
  if (sign.empty()) {
    Trel::log::error("webapi", "payload could not be signed; request not sent");
    return {};
  }
  // Doubled braces are literal, so the result reads
  // {"data":<data>,<identification>,"sign":"<sign>","platform":2}.
  return fmt::format(R"({{"data":{},{},"sign":"{}","platform":2}})", data, identification, sign);
}

}  // namespace

std::string SystemToken() {
  // Default: the bundled fake platform's token; a deployment sets the platform's.
  return Trel::deployment::instance().get(Trel::keys::SystemToken);
}

void UseSessionSource(std::shared_ptr<const webapi::session_source> source) {
  // A null source is replaced by an empty session, which keeps the slot non-null; requests already
  // holding the old session finish with it.
  if (!source) source = std::make_shared<const fixed_session>(Session{});
  session_source_slot().store(std::move(source));
}

Session CurrentSession() { return *session_now(); }

void SetCurrentSession(std::uint64_t ravoId, std::string token) {
  // The encoded user id is left empty in this session.
  UseSessionSource(std::make_shared<const fixed_session>(Session{ravoId, std::move(token), {}}));
}

// Requests after this carry user number 0 and an empty token.
void ClearCurrentSession() { UseSessionSource(nullptr); }

std::uint64_t CurrentRavoId() { return session_now()->ravoId; }
std::string CurrentToken() { return session_now()->token; }

std::string SystemSignedQuery(std::string_view query) {
  // Only the user number comes from the session; the token is the deployment's system token.
  return signed_query(query, fmt::format("ravoId={}&systoken={}&platform=2", CurrentRavoId(), SystemToken()));
}

std::string UserSignedQuery(std::string_view query) {
  // One snapshot, so the number and the token come from the same log-in.
  const auto s = session_now();
  return signed_query(query, fmt::format("ravoId={}&token={}&platform=2", s->ravoId, s->token));
}

std::string SystemEnvelope(std::string_view data) {
  // The token is JSON-escaped because it goes between quotes.
  return envelope(data, fmt::format(R"("sysToken":"{}")", json_text(SystemToken())));
}

std::string UserEnvelope(std::string_view data) {
  const auto s = session_now();
  // ravoId is written as a bare number and the token escaped.
  return envelope(data, fmt::format(R"("ravoId":{},"token":"{}")", s->ravoId, json_text(s->token)));
}

ResponseResult PostCheckedForm(const std::string& url, std::string_view json, const Callbacks& callbacks) {
  // The check data is computed over the encoded text, not the raw JSON.
  std::string encoded = Trel::url_encode_lower(webapi::detail::up_to_nul(json));
  std::string check = Trel::make_check_data(encoded);
  if (check.empty()) return callbacks.onNoResponse();
  return send_body(body_verb::post, url, "jsondata=" + encoded + "&checkdata=" + check, callbacks);
}

ResponseResult PostJsonForm(const std::string& url, std::string_view json, const Callbacks& callbacks) {
  // The same form without checkdata, so nothing here can fail before sending.
  return send_body(body_verb::post, url, "jsondata=" + Trel::url_encode_lower(webapi::detail::up_to_nul(json)), callbacks);
}

ResponseResult PostSystemSigned(const std::string& url, std::string_view data, const Callbacks& callbacks) {
  return send_body(body_verb::post, url, SystemEnvelope(data), callbacks);
}

ResponseResult PostUserSigned(const std::string& url, std::string_view data, const Callbacks& callbacks) {
  return send_body(body_verb::post, url, UserEnvelope(data), callbacks);
}

ResponseResult PutUserSigned(const std::string& url, std::string_view data, const Callbacks& callbacks) {
  return send_body(body_verb::put, url, UserEnvelope(data), callbacks);
}

ResponseResult GetSystemSigned(const std::string& url, std::string_view query, const Callbacks& callbacks) {
  return send_signed_query(verb::get, url, SystemSignedQuery(query), kCodeKey, kDataKey, callbacks, false);
}

ResponseResult GetUserSigned(const std::string& url, std::string_view query, const Callbacks& callbacks) {
  // The only public sender here that passes true for null_is_no_response.
  return send_signed_query(verb::get, url, UserSignedQuery(query), kCodeKey, kDataKey, callbacks, true);
}

ResponseResult GetUserSignedWithKeys(const std::string& url, std::string_view query, const char* codeKey,
                                     const char* dataKey, const Callbacks& callbacks) {
  // Uses caller-chosen reply keys instead of "resultCode" and "result".
  return send_signed_query(verb::get, url, UserSignedQuery(query), codeKey, dataKey, callbacks, false);
}

ResponseResult DeleteUserSigned(const std::string& url, std::string_view query, const Callbacks& callbacks) {
  return send_signed_query(verb::del, url, UserSignedQuery(query), kCodeKey, kDataKey, callbacks, false);
}

}  // namespace ClientRequest

namespace webapi::detail {

ClientRequest::ResponseResult get_system_signed_record(const std::string& url, std::string_view query,
                                                       const ClientRequest::Callbacks& callbacks) {
  // Like GetSystemSigned, but the reply's data is evaluated as reply_data::record.
  return ClientRequest::send_signed_query(ClientRequest::verb::get, url, ClientRequest::SystemSignedQuery(query),
                                          ClientRequest::kCodeKey, ClientRequest::kDataKey, callbacks, false,
                                          reply_data::record);
}

ClientRequest::ResponseResult get_user_signed_record(const std::string& url, std::string_view query,
                                                     const ClientRequest::Callbacks& callbacks) {
  // Like GetUserSigned, including null_is_no_response, but with reply_data::record.
  return ClientRequest::send_signed_query(ClientRequest::verb::get, url, ClientRequest::UserSignedQuery(query),
                                          ClientRequest::kCodeKey, ClientRequest::kDataKey, callbacks, true,
                                          reply_data::record);
}

}  // namespace webapi::detail
