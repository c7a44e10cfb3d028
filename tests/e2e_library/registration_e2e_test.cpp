// The client core's start-up look at the pelmo scheme: after the built
// SRRegister ran in the throw-away home, Ravo starts no registrar; once the
// desktop's side is gone (or points elsewhere) it starts one again.

#include "platform/tests/child_programs.h"
#include "tests/e2e_library/library_fixture.h"

#include <functional>

namespace {

using namespace library_e2e;
namespace fs = std::filesystem;

class SchemeAtStartUp : public LibraryEndToEnd {
 protected:
  // A start and a clean end; true when the registrar was started meanwhile.
  bool RegistrarStarted() {
    fs::remove(root_ / "srregister.record");
    EXPECT_TRUE(StartAndWait()) << Output();
    // The registrar is started before the local API listens; its record
    // follows within the shell's start.
    const bool started = Eventually([&] { return fs::exists(root_ / "srregister.record"); });
    ::kill(runs_.back().first, SIGTERM);
    EXPECT_EQ(runs_.back().second.wait_for(kBound), std::future_status::ready);
    return started;
  }
  fs::path Entry() const { return root_ / "home/data/applications/ravo-pelmo.desktop"; }
  // The client's programs in `folder`, registered there by the real registrar.
  void InstallAndRegister(const fs::path& folder) {
    fs::create_directories(folder);
    for (const char* program : {"Ravo", "SRRegister"}) {
      std::error_code ec;
      fs::create_hard_link(fs::path(RAVO_PROGRAM).parent_path() / program, folder / program, ec);
      if (ec) fs::copy_file(fs::path(RAVO_PROGRAM).parent_path() / program, folder / program);
    }
    client_ = folder;
    ASSERT_EQ(test_support::run_program({(folder / "SRRegister").string()}).exit_code, 0);
  }
  // Opens the link with the desktop's opener; true when the running client
  // pushed it to the listener as a link command.
  bool Opened(const std::vector<std::string>& opener, testing_fakes::fake_ui& ui) {
    const std::size_t before = ui.pushes().size();
    auto args = opener;
    args.push_back("pelmo://runapp/?id=42");
    const auto run = test_support::run_program(args);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    if (!ui.wait_for(before + 1)) return false;
    const auto push = ui.pushes()[before];
    return push.route == "/cmdline" && push.body.find("\"cmd\":21") != std::string::npos;
  }
};

TEST_F(SchemeAtStartUp, TheRegistrarRunsOnlyWhileTheKeyStoreOrTheDesktopLacksTheScheme) {
  std::error_code ec;
  fs::create_hard_link(fs::path(RAVO_PROGRAM).parent_path() / "SRRegister", client_ / "SRRegister", ec);
  if (ec) fs::copy_file(fs::path(RAVO_PROGRAM).parent_path() / "SRRegister", client_ / "SRRegister");
  ASSERT_EQ(test_support::run_program({(client_ / "SRRegister").string()}).exit_code, 0);
  ASSERT_TRUE(fs::exists(Entry()));
  const std::string entry = ReadFile(Entry());
  const std::string mimeapps = ReadFile(root_ / "home/config/mimeapps.list");
  fs::remove(client_ / "SRRegister");
  Recorder(client_ / "SRRegister", root_ / "srregister.record");

  // Registered: a start leaves the registrar alone. The wait is bounded and
  // only gives a wrong start the room to show.
  ASSERT_TRUE(StartAndWait()) << Output();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(root_ / "srregister.record")) << Output();
  ::kill(runs_.back().first, SIGTERM);
  ASSERT_EQ(runs_.back().second.wait_for(kBound), std::future_status::ready);

  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"desktop entry removed", [&] { fs::remove(Entry()); }},
      {"desktop entry for another program",
       [&] { std::ofstream(Entry(), std::ios::trunc) << "[Desktop Entry]\nType=Application\nExec=/tmp/other %u\n"; }},
      {"default handler changed",
       [&] {
         std::ofstream(root_ / "home/config/mimeapps.list", std::ios::trunc)
             << "[Default Applications]\nx-scheme-handler/pelmo=browser.desktop;\n";
       }},
  };
  for (const auto& c : cases) {
    std::ofstream(Entry(), std::ios::trunc) << entry;
    std::ofstream(root_ / "home/config/mimeapps.list", std::ios::trunc) << mimeapps;
    c.spoil();
    EXPECT_TRUE(RegistrarStarted()) << c.what << "\n" << Output();
  }
}

// pelmo:// links opened by the desktop's openers reach the running client
// through a second Ravo: gio and xdg-open (which consults scheme handlers
// only with a display set, a dummy one will do), and gio for a client
// folder with a blank (quoted on the Exec line, which xdg-open cannot run).
TEST_F(SchemeAtStartUp, LinksOpenedByTheDesktopReachTheRunningClient) {
  struct Case {
    std::string folder;
    std::vector<std::vector<std::string>> openers;
  };
  const std::vector<Case> cases = {
      {"plain", {{"/usr/bin/gio", "open"}, {"/usr/bin/xdg-open"}}},
      {"with blank", {{"/usr/bin/gio", "open"}}},
  };
  SetEnv("DISPLAY", ":99");
  for (const auto& c : cases) {
    InstallAndRegister(root_ / c.folder);
    ASSERT_TRUE(StartAndWait()) << Output();
    testing_fakes::fake_ui ui;
    Listen(ui);
    for (const auto& opener : c.openers) EXPECT_TRUE(Opened(opener, ui)) << c.folder << ": " << opener[0] << "\n" << Output();
    ::kill(runs_.back().first, SIGTERM);
    ASSERT_EQ(runs_.back().second.wait_for(kBound), std::future_status::ready);
  }
}

}  // namespace
