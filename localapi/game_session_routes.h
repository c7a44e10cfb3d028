#pragma once
// The game-session routes whose work lies with the client core's game
// launch: the core wires its game launch at start-up; until then the routes
// answer 503 like every route whose component is not there yet.

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/http_message.h"

namespace localapi {

// What the routes need of the game launch.
class game_session {
 public:
  virtual ~game_session() = default;
  // POST "/overlaywindow": marks the app's overlay window.
  virtual void overlay_window(std::uint64_t appId) = 0;
  // GET "/antiaddiction": the whole reply body for the app id.
  virtual std::string anti_addiction(std::uint64_t appId) = 0;
  // POST "/shutdownapp": closes the app's running game a moment later; answers at once.
  virtual void shutdown_app(std::uint64_t appId) = 0;
};

// Wires the routes to the game launch (null: not there).
void set_game_session(std::shared_ptr<game_session> session);

Trel::http_handler overlay_window_route();
Trel::http_handler anti_addiction_route();
Trel::http_handler shutdown_app_route();

}  // namespace localapi
