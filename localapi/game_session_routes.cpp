/*
 * Keeps one game-launch object behind a mutex and builds three routes that fetch it afresh on
 * every request. With none set, a route answers through its not_available_yet handler, which gives
 * 503. With one set, the route reads the app id (from the body for the two POST routes, from the
 * query for antiaddiction) and hands it to the session.
 */
#include "localapi/game_session_routes.h"

#include <mutex>

#include "localapi/bus_routes.h"
#include "localapi/route_values.h"

namespace localapi {
namespace {

std::mutex g_mutex;
std::shared_ptr<game_session> g_session;

// Returns a copy of the shared pointer taken under the lock, so a request keeps its session alive
// even if set_game_session replaces or clears it while the request runs.
std::shared_ptr<game_session> current_session() {
  std::lock_guard lock(g_mutex);
  return g_session;
}

}  // namespace

void set_game_session(std::shared_ptr<game_session> session) {
  std::lock_guard lock(g_mutex);
  g_session = std::move(session);
}

Trel::http_handler overlay_window_route() {
  // The 503 handler is made once, when the route is built, and captured by value; each request
  // without a session reuses it.
  return [missing = not_available_yet("game launch")](const Trel::http_request& request, Trel::http_response& out) {
    auto session = current_session();
    if (!session) return missing(request, out);
    session->overlay_window(route_values(request).body_uint64("appId"));
  };
}

Trel::http_handler anti_addiction_route() {
  return [missing = not_available_yet("play-time limits")](const Trel::http_request& request,
                                                            Trel::http_response& out) {
    auto session = current_session();
    if (!session) return missing(request, out);
    out.body = session->anti_addiction(route_values(request).query_uint64("id"));
  };
}

Trel::http_handler shutdown_app_route() {
  return [missing = not_available_yet("game library")](const Trel::http_request& request, Trel::http_response& out) {
    auto session = current_session();
    if (!session) return missing(request, out);
    session->shutdown_app(route_values(request).body_uint64("appId"));
  };
}

}  // namespace localapi
