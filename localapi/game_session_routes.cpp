#include "localapi/game_session_routes.h"

#include <mutex>

#include "localapi/forward.h"
#include "localapi/route_values.h"

namespace localapi {
namespace {

std::mutex g_mutex;
game_session_hooks g_hooks;

game_session_hooks current_hooks() {
  std::lock_guard lock(g_mutex);
  return g_hooks;
}

}  // namespace

void set_game_session_hooks(game_session_hooks hooks) {
  std::lock_guard lock(g_mutex);
  g_hooks = std::move(hooks);
}

Trel::http_handler overlay_window_route() {
  return [missing = not_available_yet("game launch")](const Trel::http_request& request, Trel::http_response& out) {
    auto hooks = current_hooks();
    if (!hooks.overlay_window) return missing(request, out);
    hooks.overlay_window(route_values(request).body_uint64("appId"));
  };
}

Trel::http_handler anti_addiction_route() {
  return [missing = not_available_yet("play-time limits")](const Trel::http_request& request,
                                                            Trel::http_response& out) {
    auto hooks = current_hooks();
    if (!hooks.anti_addiction) return missing(request, out);
    out.body = hooks.anti_addiction(route_values(request).query_uint64("id"));
  };
}

}  // namespace localapi
