#include "core/main_window.h"

#include "foundation/language.h"
#include "foundation/log.h"

#include <exception>


std::int64_t MainWndProc(const platform::window_message& message, MainWindowDelegate& core) {
  switch (message.message) {
    case WM_DESTROY:
    case WM_CLOSE:  // closing destroys the window, which quits the client core
      core.OnCloseRequested();
      return 0;
    case WM_COMMAND:
      if ((message.wparam & 0xFFFF) == kCommandExit) core.OnCloseRequested();
      return 0;
    case WM_COPYDATA: {
      // Any dwData: every copy reaching the window is a forwarded command line.
      std::string_view text = message.data;
      text = text.substr(0, text.find('\0'));
      core.OnForwardedCommandLine(text);
      return 0;
    }
    case WM_CORE_PING:
      return 1;
    case WM_CORE_GET_API_PORT:
      return core.ApiPort();
    case WM_CORE_GET_ALT_PORT:
      return kAltApiPort;
    case WM_CORE_GET_LANGUAGE:
      return Trel::language_from_code(core.LanguageCode());
    case WM_CORE_GET_REGION:
      return Trel::region_from_code(core.RegionCode());
    default:  // WM_PAINT and the rest: nothing to draw, nothing to do
      return 0;
  }
}

MainWindow::MainWindow(MainWindowDelegate& core)
    : core_(core),
      server_(kMainWindowClass, [this](const platform::window_message& m) -> std::int64_t {
        // Nothing may escape into the loop: a failed message answers 0.
        try {
          return MainWndProc(m, core_);
        } catch (const std::exception& e) {
          Trel::log::error("window", "message {:#x} failed: {}", m.message, e.what());
        } catch (...) {
          Trel::log::error("window", "message {:#x} failed", m.message);
        }
        return 0;
      }) {
  // Installed with the window, so that a termination signal that comes while
  // start-up still runs is handled as soon as the loop runs.
  platform::window_server::close_on_termination_signals();
}

void MainWindow::Run() { server_.run(); }
