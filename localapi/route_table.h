#pragma once
// The local API's route table, in the order the routes are registered.

#include <string>
#include <vector>

#include "foundation/http_message.h"
#include "foundation/message_bus.h"

namespace localapi {

struct route {
  int method;
  std::string pattern;
  Trel::http_handler handler;
  // What the log calls the route, when the pattern holds a secret.
  std::string label = {};
};

struct route_context {
  Trel::bus::ravo_bus& bus;
  std::string currentUserAccessCode;
  std::string currentUserTokenAccessCode;
};

// All 103 routes. The context's bus must outlive the handlers. A route whose
// bus message no component of this build answers yet answers 503 with
// {"result":0,"data":"not available yet: <route>"}.
std::vector<route> build_route_table(const route_context& context);

}  // namespace localapi
