/*
 * Builds the local API server from the deployment settings. The constructor reads both access
 * codes and at most one allowed origin. Init then makes the http_server, adds each route from
 * build_route_table with its label, logs every pair of overlapping routes, and starts it. The
 * server is kept only once start succeeds, so a failed Init can be tried again, and an Init after
 * a success returns true without rebuilding. Stop, and the destructor through it, act only on a
 * kept server.
 */
#include "localapi/local_http_server.h"

#include "foundation/deployment.h"
#include "foundation/log.h"
#include "localapi/route_table.h"
#include "platform/socket_owner.h"

namespace {

// A connection that completes no request for this long is closed.
constexpr std::chrono::seconds kIdleTimeout{30};

}  // namespace

LocalHttpServer::LocalHttpServer() : LocalHttpServer(Trel::deployment::instance().local_api_port(),
                                                     Trel::bus::ravo_bus::instance()) {}

LocalHttpServer::LocalHttpServer(int port_number, Trel::bus::ravo_bus& bus) : port(port_number), bus_(bus) {
  const auto& settings = Trel::deployment::instance();
  currentUserAccessCode = settings.get(Trel::keys::LocalApiAccessCode);
  currentUserTokenAccessCode = settings.get(Trel::keys::LocalApiTokenAccessCode);
  // An empty setting adds no origin, which leaves the list empty.
  if (auto origin = settings.get(Trel::keys::LocalApiAllowedOrigin); !origin.empty()) {
    allowedOrigins.push_back(origin);
  }
}

LocalHttpServer::~LocalHttpServer() { Stop(); }

bool LocalHttpServer::Init() {
  if (server_) return true;
  Trel::http_server_options options;
  options.allowed_origins = allowedOrigins;
  options.idle_timeout = Trel::scaled(kIdleTimeout);
  // Any local user can connect to a loopback port; only this user's programs
  // are served, as on the hidden window's socket.
  options.admit_peer = [](int socket) { return platform::tcp_peer_is_same_user(socket); };
  auto server = std::make_unique<Trel::http_server>(port, options);
  for (auto& route : localapi::build_route_table({bus_, currentUserAccessCode, currentUserTokenAccessCode})) {
    server->add_route(route.method, route.pattern, std::move(route.handler), route.label);
  }
  // Overlaps are only logged; the routes stay in place and serving goes on.
  for (const auto& [plain, pattern] : server->overlapping_routes()) {
    Trel::log::error("localapi", "route {} is also matched by {}", plain, pattern);
  }
  if (!server->start()) return false;
  server_ = std::move(server);
  return true;
}

void LocalHttpServer::Stop() {
  if (server_) server_->stop();
}

// Before a successful Init this is the configured port, which is 0 for a test that asks for a free
// one.
int LocalHttpServer::bound_port() const { return server_ ? server_->port() : port; }
