#pragma once
// Handler makers for the routes that read a few values, call or post one bus
// message and answer in one of the local API's reply forms. The bus checks
// each message's argument types at compile time, so a reader that yields the
// wrong type does not build.

#include <string>
#include <utility>

#include "foundation/http_message.h"
#include "foundation/message_bus.h"
#include "localapi/reply_format.h"
#include "localapi/route_values.h"

namespace localapi {

using Trel::bus::ravo_bus;

// The reply is the message's text, unchanged.
template <RavoMessage k, class... Readers>
Trel::http_handler bus_reply(ravo_bus& bus, Readers... readers) {
  return [&bus, readers...](const Trel::http_request& request, Trel::http_response& out) {
    route_values values(request);
    out.body = Trel::bus::call<k>(bus, readers(values)...);
  };
}

// Posts the message and replies with an empty body.
template <RavoMessage k, class... Readers>
Trel::http_handler bus_post(ravo_bus& bus, Readers... readers) {
  return [&bus, readers...](const Trel::http_request& request, Trel::http_response&) {
    route_values values(request);
    Trel::bus::post<k>(bus, readers(values)...);
  };
}

// {"result":1,"data":<the message's text>}
template <RavoMessage k, class... Readers>
Trel::http_handler bus_result_data(ravo_bus& bus, Readers... readers) {
  return [&bus, readers...](const Trel::http_request& request, Trel::http_response& out) {
    route_values values(request);
    out.body = FormatResultDataReply(1, Trel::bus::call<k>(bus, readers(values)...));
  };
}

// {"result":1|0,"data":} for a message with a true-or-false result.
template <RavoMessage k, class... Readers>
Trel::http_handler bus_flag_data(ravo_bus& bus, Readers... readers) {
  return [&bus, readers...](const Trel::http_request& request, Trel::http_response& out) {
    route_values values(request);
    out.body = FormatResultDataReply(Trel::bus::call<k>(bus, readers(values)...) ? 1 : 0, "");
  };
}

// {"result":1|0,"data":""} for a message with a true-or-false result.
template <RavoMessage k, class... Readers>
Trel::http_handler bus_flag_text(ravo_bus& bus, Readers... readers) {
  return [&bus, readers...](const Trel::http_request& request, Trel::http_response& out) {
    route_values values(request);
    out.body = FormatResultTextReply(Trel::bus::call<k>(bus, readers(values)...) ? 1 : 0, "");
  };
}

// A fixed reply that needs nothing else.
inline Trel::http_handler fixed_reply(std::string body) {
  return [body = std::move(body)](const Trel::http_request&, Trel::http_response& out) { out.body = body; };
}

// A route whose component is not part of this build yet: 503 with a reply
// that says so, in the result-and-quoted-text form the UI already reads.
Trel::http_handler not_available_yet(std::string what);

}  // namespace localapi
