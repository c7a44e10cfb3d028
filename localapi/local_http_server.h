#pragma once
// The client core's local HTTP API: the user-interface program, games and the
// cloud-save transfer program reach every component through its routes.
//
//   auto api = std::make_shared<LocalHttpServer>();   // port and codes from ravo.json
//   if (!api->Init()) ... the port is taken: start-up stops
//   ...
//   api->Stop();                                       // ends and joins the server thread
//
// The routes are built by localapi::build_route_table (route_table.h); a test
// gives its own bus and port 0 and reads the bound port from bound_port().

#include <memory>
#include <string>
#include <vector>

#include "foundation/http_server.h"
#include "foundation/message_bus.h"

class LocalHttpServer {
 public:
  // Port ("LocalApiPort", 5222), access codes and allowed browser origin from
  // the deployment settings; the process's bus.
  LocalHttpServer();
  // For tests: another bus and port (0 picks a free one).
  LocalHttpServer(int port, Trel::bus::ravo_bus& bus);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  // Builds the route table, binds 127.0.0.1:port on this thread and starts
  // the server thread. False (logged) when the port cannot be bound.
  bool Init();
  // Stops serving and joins the server thread.
  void Stop();

  // The port actually listened on once Init succeeded.
  int bound_port() const;

  int port;
  // Access codes of the current-user routes (41 upper-case letters each).
  std::string currentUserAccessCode;
  std::string currentUserTokenAccessCode;
  // Browser origins allowed to use the API (the platform's web site).
  std::vector<std::string> allowedOrigins;

 private:
  Trel::bus::ravo_bus& bus_;
  std::unique_ptr<Trel::http_server> server_;
};
