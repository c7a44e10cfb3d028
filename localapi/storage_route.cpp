#include "localapi/storage_route.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "foundation/json.h"
#include "foundation/log.h"
#include "localapi/reply_format.h"
#include "localapi/route_values.h"
#include "webapi/signing.h"
#include "webapi/storage_requests.h"
#include "webapi/storage_tickets.h"

namespace localapi {

Trel::http_handler storage_credentials_route() {
  return [](const Trel::http_request& request, Trel::http_response& out) {
    const route_values values(request);
    const ClientRequest::Session session = ClientRequest::CurrentSession();
    const std::string token = values.body_text("token");
    const bool same_user = session.ravoId != 0 && !session.token.empty() &&
                           values.body_uint64("ravoId") == session.ravoId &&
                           ClientRequest::SameSecret(token, session.token);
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

Trel::http_handler storage_progress_route(Trel::bus::ravo_bus& bus, std::shared_ptr<progress_reports> last) {
  return [&bus, last = std::move(last)](const Trel::http_request& request, Trel::http_response& out) {
    rapidjson::Document doc;
    const bool parsed = Trel::json::parse(doc, request.body) == Trel::json::parse_error::none && doc.IsObject();
    const unsigned long long app = parsed ? Trel::json::get_uint64(doc, "appId") : 0;
    const std::string ticket = parsed ? Trel::json::get_string(doc, "nonce") : std::string();
    if (!parsed || !ClientRequest::StorageRunTickets::instance().Redeem(app, ticket)) {
      Trel::log::warning("localapi", "a cloud-save report without its run's ticket was refused");
      out.status = 403;
      out.body = FormatResultTextReply(0, "not a transfer this client started");
      return;
    }
    doc.RemoveMember("nonce");
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    doc.Accept(writer);
    last->keep(app, text.GetString());
    Trel::bus::post<kRemoteStorageProgress>(bus, app, std::string(text.GetString()));
  };
}

}  // namespace localapi
