// The installed client: `cmake --install` of this build into a staging folder
// (DESTDIR, prefix /usr, as the Debian package lays it out), then the
// installed Ravo started through its link in bin/ in a throw-away home. It
// must find its folder through the link, answer on its local API and have
// SRRegister (beside it) make pelmo:// links open the installed program.

#include "foundation/registry.h"
#include "platform/process.h"
#include "platform/scheme_handler.h"
#include "tests/support/client_home.h"
#include "tests/support/eventually.h"
#include "tests/support/folder_snapshot.h"
#include "tests/support/http_test_client.h"
#include "tests/support/ravo_port.h"
#include "tests/support/temp_home.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Bounds of the waits on another process; never reached when things work.
constexpr auto kInstallBound = 120s;
constexpr auto kProcessBound = 15s;

struct installed_file {
  const char* path;  // below the staging folder
  enum kind { program, link, text } what;
  const char* detail;  // a link's target, a text's line that must be in it
};

// Everything the install lays out, and nothing else: test programs, fakes
// and benchmarks stay out.
const installed_file kLayout[] = {
    {"usr/lib/ravo/Ravo", installed_file::program, ""},
    {"usr/lib/ravo/Updater", installed_file::program, ""},
    {"usr/lib/ravo/Stovra", installed_file::program, ""},
    {"usr/lib/ravo/SRRegister", installed_file::program, ""},
    {"usr/lib/ravo/tvr", installed_file::program, ""},
    {"usr/lib/ravo/RODivizod", installed_file::program, ""},
    {"usr/bin/Ravo", installed_file::link, "../lib/ravo/Ravo"},
    {"usr/bin/Updater", installed_file::link, "../lib/ravo/Updater"},
    {"usr/bin/Stovra", installed_file::link, "../lib/ravo/Stovra"},
    {"usr/bin/SRRegister", installed_file::link, "../lib/ravo/SRRegister"},
    {"usr/share/applications/ravo-pelmo.desktop", installed_file::text, "MimeType=x-scheme-handler/pelmo;\n"},
    {"usr/share/applications/ravo.desktop", installed_file::text, "Exec=/usr/bin/Ravo\n"},
    {"usr/share/doc/ravo/README.md", installed_file::text, "# Ravo\n"},
    {"usr/share/doc/ravo/LICENSE", installed_file::text, "All rights reserved."},
    {"usr/share/doc/ravo/copyright", installed_file::text,
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"},
    {"usr/share/doc/ravo/local-api.md", installed_file::text, "\n"},
};

std::string ReadFile(const fs::path& file) { return test_support::read_file(file); }

class InstalledClient : public ::testing::Test {
 protected:
  void SetUp() override {
    stage_ = home_.root() / "stage";
    log_ = home_.root() / "install.log";
    const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    platform::spawn_options options;
    options.stdout_fd = out;
    options.stderr_to_stdout = true;
    auto code = platform::start_and_wait(
        {"/usr/bin/env", "DESTDIR=" + stage_.string(), RAVO_CMAKE, "--install", RAVO_BUILD_DIR, "--prefix", "/usr"},
        options, std::chrono::duration_cast<std::chrono::milliseconds>(kInstallBound));
    ::close(out);
    ASSERT_EQ(code, 0) << ReadFile(log_);
  }

  void TearDown() override {
    if (ravo_pid_ > 0 && ended_.wait_for(0s) != std::future_status::ready) ::kill(ravo_pid_, SIGKILL);
    if (ravo_pid_ > 0) ended_.wait_for(kProcessBound);
  }

  // The installed Ravo through its link, in the throw-away home, on `port`.
  void StartRavo(int port) {
    std::ofstream(home_.root() / "ravo.json") << R"({"LocalApiPort":)" << port << "}";
    home_.set("RAVO_CONFIG", home_.root() / "ravo.json");
    const auto run = test_support::start_logged({(stage_ / "usr/bin/Ravo").string()}, home_.root() / "ravo.out");
    ended_ = run.ended;
    ASSERT_GT(run.pid, 0) << "cannot start the installed Ravo: error " << run.error;
    ravo_pid_ = run.pid;
  }

  std::string RavoOutput() const { return ReadFile(home_.root() / "ravo.out"); }
  bool RavoEnded() const { return ended_.valid() && ended_.wait_for(0s) == std::future_status::ready; }

  test_support::temp_home home_;
  fs::path stage_;
  fs::path log_;
  int ravo_pid_ = -1;
  std::shared_future<int> ended_;
};

TEST_F(InstalledClient, LaysOutOneClientFolderWithLinksDesktopEntriesAndDocuments) {
  std::set<std::string> expected;
  for (const auto& f : kLayout) {
    SCOPED_TRACE(f.path);
    expected.insert(f.path);
    const fs::path file = stage_ / f.path;
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << "not installed; the install said:\n" << ReadFile(log_);
    switch (f.what) {
      case installed_file::program:
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_NE(st.st_mode & S_IXUSR, 0u);
        break;
      case installed_file::link:
        ASSERT_TRUE(S_ISLNK(st.st_mode));
        // Relative, so that the staged tree and the package both hold.
        EXPECT_EQ(fs::read_symlink(file).string(), f.detail);
        EXPECT_TRUE(fs::is_regular_file(file));
        break;
      case installed_file::text:
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_NE(ReadFile(file).find(f.detail), std::string::npos) << ReadFile(file);
        break;
    }
  }
  std::set<std::string> installed;
  for (const auto& e : fs::recursive_directory_iterator(stage_))
    if (!e.is_directory()) installed.insert(e.path().lexically_relative(stage_).string());
  EXPECT_EQ(installed, expected);

  // The scheme handler names the link in the prefix's bin/, with %u as one argument.
  const std::string handler = ReadFile(stage_ / "usr/share/applications/ravo-pelmo.desktop");
  EXPECT_NE(handler.find("\nExec=/usr/bin/Ravo %u\n"), std::string::npos) << handler;
  // The application entry carries no icon: the client has none.
  EXPECT_EQ(ReadFile(stage_ / "usr/share/applications/ravo.desktop").find("Icon="), std::string::npos);
  if (::access("/usr/bin/desktop-file-validate", X_OK) == 0) {
    for (const char* entry : {"ravo-pelmo.desktop", "ravo.desktop"}) {
      auto code = platform::start_and_wait(
          {"/usr/bin/desktop-file-validate", (stage_ / "usr/share/applications" / entry).string()}, {}, 30s);
      EXPECT_EQ(code, 0) << entry;
    }
  }
}

TEST_F(InstalledClient, StartsThroughItsLinkAnswersAndRegistersTheInstalledProgram) {
  const fs::path program = stage_ / "usr/lib/ravo/Ravo";
  int port = test_support::free_loopback_port();
  test_support::port_race race([&] { return RavoOutput(); });
  const bool up = test_support::start_on_free_port(
      port, race,
      [&](int p) {
        StartRavo(p);
        return test_support::within(kProcessBound, [&] {
                 return test_support::http_call(p, "GET", "/version").status == 200 || RavoEnded() ||
                        race.lost();
               }) &&
               !RavoEnded();
      },
      [&] {
        ::kill(ravo_pid_, SIGKILL);
        ended_.wait_for(kProcessBound);
      });
  ASSERT_TRUE(up) << RavoOutput();

  auto version = test_support::http_call(port, "GET", "/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, std::string(RAVO_VERSION_TEXT) + "\n");

  // The core starts SRRegister from its own folder, found through the link:
  // links then open the installed program itself, not the link.
  EXPECT_TRUE(test_support::within(kProcessBound, [&] {
    return platform::scheme_handler::is_registered("pelmo", program.string()) &&
           Trel::is_url_scheme_registered("pelmo", program.string());
  })) << RavoOutput();

  ASSERT_EQ(::kill(ravo_pid_, SIGTERM), 0);
  ASSERT_EQ(ended_.wait_for(kProcessBound), std::future_status::ready) << RavoOutput();
  EXPECT_EQ(ended_.get(), 0) << RavoOutput();
  // The staged client is left as installed: nothing was written beside it.
  std::set<std::string> client;
  for (const auto& e : fs::directory_iterator(stage_ / "usr/lib/ravo")) client.insert(e.path().filename().string());
  EXPECT_EQ(client, (std::set<std::string>{"Ravo", "Updater", "Stovra", "SRRegister", "tvr", "RODivizod"}));
}

}  // namespace
