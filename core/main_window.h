#pragma once
// The client core's hidden window: the rendezvous point of other local
// programs. A second client core forwards its command line to it, the
// cloud-save transfer program asks it for the local API port, any local
// program may ping it or ask for the language and region, and closing it
// quits the client core. SIGTERM, SIGINT and SIGHUP close it like WM_CLOSE.
//
// The window procedure runs on the thread that runs the message loop (the
// program's first thread), one message at a time.

#include "platform/window_endpoint.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

inline constexpr char kMainWindowClass[] = "SornRavoUIMainFrame";

// Message numbers other programs rely on.
inline constexpr std::uint32_t WM_DESTROY = 0x0002;
inline constexpr std::uint32_t WM_CLOSE = platform::kWmClose;
inline constexpr std::uint32_t WM_PAINT = 0x000F;
inline constexpr std::uint32_t WM_COPYDATA = platform::kWmCopyData;
inline constexpr std::uint32_t WM_COMMAND = 0x0111;
inline constexpr std::uint32_t WM_CORE_PING = 0x87F2;
inline constexpr std::uint32_t WM_CORE_GET_API_PORT = 0x8823;
inline constexpr std::uint32_t WM_CORE_GET_ALT_PORT = 0x8824;
inline constexpr std::uint32_t WM_CORE_GET_LANGUAGE = 0x8BD5;
inline constexpr std::uint32_t WM_CORE_GET_REGION = 0x8BE9;

// Menu commands of the window: "退出(&X)" and "关于(&A) ...".
inline constexpr std::uint32_t kCommandExit = 105;
inline constexpr std::uint32_t kCommandAbout = 104;
// What WM_CORE_GET_ALT_PORT answers, whatever the configuration.
inline constexpr std::int64_t kAltApiPort = 5223;

// What the window procedure needs of the client core.
class MainWindowDelegate {
 public:
  virtual ~MainWindowDelegate() = default;
  virtual int ApiPort() const = 0;
  virtual std::string LanguageCode() const = 0;  // the settings' "language"
  virtual std::string RegionCode() const = 0;    // the settings' "region"
  // A second instance's command line (up to its terminating zero).
  virtual void OnForwardedCommandLine(std::string_view text) = 0;
  // The quit routine; it ends the process.
  virtual void OnCloseRequested() = 0;
};

// The window procedure: the answer to one message.
std::int64_t MainWndProc(const platform::window_message& message, MainWindowDelegate& core);

class MainWindow {
 public:
  // Creates the window's endpoint. Other programs may connect from now on;
  // their messages wait until Run handles them.
  // The delegate outlives the window.
  explicit MainWindow(MainWindowDelegate& core);
  bool valid() const { return server_.valid(); }
  const std::string& error() const { return server_.error(); }

  // The message loop on the calling thread; returns only after Close.
  void Run();
  // Ends Run (from any thread).
  void Close() { server_.quit(); }

 private:
  MainWindowDelegate& core_;
  platform::window_server server_;
};
