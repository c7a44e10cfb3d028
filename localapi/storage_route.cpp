#include "localapi/storage_route.h"

#include "foundation/log.h"
#include "localapi/reply_format.h"
#include "localapi/route_values.h"
#include "webapi/signing.h"
#include "webapi/storage_requests.h"

namespace localapi {
namespace {

// Takes as long for a near miss as for a far one.
bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Trel::http_handler storage_credentials_route() {
  return [](const Trel::http_request& request, Trel::http_response& out) {
    const route_values values(request);
    const ClientRequest::Session session = ClientRequest::CurrentSession();
    const std::string token = values.body_text("token");
    const bool same_user = session.ravoId != 0 && !session.token.empty() &&
                           values.body_uint64("ravoId") == session.ravoId && same_secret(token, session.token);
    if (!same_user) {
      Trel::log::warning("localapi", "storage credentials refused: the caller did not name the signed-in user");
      out.status = 403;
      out.body = FormatResultTextReply(0, "not the signed-in user");
      return;
    }
    std::string reply;
    Trel::AliOSSConfig unused;
    ClientRequest::RequsetOSS(&unused, values.body_text("key"), &reply);
    out.body = std::move(reply);
  };
}

}  // namespace localapi
