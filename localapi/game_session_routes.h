#pragma once
// The game-session routes whose work lies with the client core's game
// launch: the core installs the hooks at start-up; until then the routes
// answer 503 like every route whose component is not there yet.

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/http_message.h"

namespace localapi {

struct game_session_hooks {
  // POST "/overlaywindow": marks the app's overlay window.
  std::function<void(std::uint64_t appId)> overlay_window;
  // GET "/antiaddiction": the whole reply body for the app id.
  std::function<std::string(std::uint64_t appId)> anti_addiction;
};

void set_game_session_hooks(game_session_hooks hooks);

Trel::http_handler overlay_window_route();
Trel::http_handler anti_addiction_route();

}  // namespace localapi
