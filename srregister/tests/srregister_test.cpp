// The SRRegister program end to end, in a throw-away home.

#include "foundation/registry.h"
#include "platform/key_store.h"
#include "platform/known_folders.h"
#include "platform/scheme_handler.h"
#include "platform/tests/child_programs.h"
#include "srregister/url_scheme_registrar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

platform::spawn_options Searched() {
  platform::spawn_options o;
  o.search_path = true;
  return o;
}

class Registrar : public ::testing::Test {
 protected:
  // A client folder with a blank in its path, as under "Program Files".
  fs::path Install(const std::string& folder) {
    const fs::path client = home.root() / folder;
    fs::create_directories(client);
    fs::copy_file(SRREGISTER_PROGRAM, client / "SRRegister");
    // The client core stands in as a program that records its arguments.
    std::ofstream(client / "Ravo") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \""
                                   << (home.root() / "ravo.args").string() << "\"\n";
    fs::permissions(client / "Ravo", fs::perms::owner_all);
    return client;
  }
  int Run(const fs::path& client) { return test_support::run_program({(client / "SRRegister").string()}).exit_code; }
  std::string Value(const std::string& key, const std::string& name) {
    return platform::key_store(platform::config_home() / "Ravo/registry.db")
        .get("HKEY_CLASSES_ROOT", key, name)
        .value_or("<missing>");
  }

  // Opens the link with the desktop tool and returns what the program got, one argument a line.
  std::string Open(std::vector<std::string> tool, const std::string& link) {
    tool.push_back(link);
    auto opened = test_support::run_program(tool, Searched());
    EXPECT_EQ(opened.exit_code, 0) << opened.output;
    auto arrived = [&] { return ReadFile(home.root() / "ravo.args"); };
    for (int i = 0; i < 500 && arrived().empty(); ++i) std::this_thread::sleep_for(20ms);
    return arrived();
  }

  test_support::temp_home home;
};

TEST_F(Registrar, WritesTheValuesTheEntryAndTheDefaultOnceKeepingOtherLines) {
  const fs::path client = Install("Program Files/Ravo");
  const std::string ravo = (client / "Ravo").string();
  fs::create_directories(platform::config_home());
  const std::string others = "[Default Applications]\ntext/html=firefox.desktop;\n\n[Added Associations]\nimage/png=eog.desktop;\n";
  std::ofstream(platform::config_home() / "mimeapps.list") << others;

  ASSERT_EQ(Run(client), 0);
  EXPECT_EQ(Value("pelmo", ""), "URL:pelmo protocol");
  EXPECT_EQ(Value("pelmo", "URL Protocol"), " ");
  EXPECT_EQ(Value("pelmo\\DefaultIcon", ""), "Ravo");
  EXPECT_EQ(Value("pelmo\\Shell\\Open\\Command", ""), ravo + " %1");
  // The client core's own check agrees, so its next start does not run the registrar.
  EXPECT_TRUE(Trel::is_url_scheme_registered("pelmo", ravo));

  const fs::path entry = platform::config_home().parent_path() / ".local/share/applications/ravo-pelmo.desktop";
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_NE(ReadFile(entry).find("Exec=\"" + ravo + "\" %u\n"), std::string::npos) << ReadFile(entry);
  auto validate = test_support::run_program({"desktop-file-validate", entry.string()}, Searched());
  EXPECT_TRUE(validate.started);
  EXPECT_EQ(validate.exit_code, 0) << validate.output;
  const std::string mimeapps = ReadFile(platform::config_home() / "mimeapps.list");
  EXPECT_EQ(mimeapps,
            "[Default Applications]\ntext/html=firefox.desktop;\nx-scheme-handler/pelmo=ravo-pelmo.desktop;\n\n"
            "[Added Associations]\nimage/png=eog.desktop;\n");

  // A second run writes nothing.
  const auto entry_time = fs::last_write_time(entry);
  const auto list_time = fs::last_write_time(platform::config_home() / "mimeapps.list");
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(Run(client), 0);
  EXPECT_EQ(fs::last_write_time(entry), entry_time);
  EXPECT_EQ(fs::last_write_time(platform::config_home() / "mimeapps.list"), list_time);

  // A link reaches the program as one argument through gio, with the blank in its path.
  EXPECT_EQ(Open({"gio", "open"}, "pelmo://runapp/?id=42 --makesetting"), "pelmo://runapp/?id=42 --makesetting\n");
}

TEST_F(Registrar, AMovedClientGetsItsCommandRewrittenAndTheRestStays) {
  const fs::path first = Install("old");
  ASSERT_EQ(Run(first), 0);
  const fs::path moved = Install("new");
  ASSERT_EQ(Run(moved), 0);
  EXPECT_EQ(Value("pelmo\\Shell\\Open\\Command", ""), (moved / "Ravo").string() + " %1");
  EXPECT_EQ(Value("pelmo", ""), "URL:pelmo protocol");
  EXPECT_EQ(Value("pelmo\\DefaultIcon", ""), "Ravo");
  EXPECT_TRUE(platform::scheme_handler::is_registered("pelmo", (moved / "Ravo").string()));

  // A command that differs only in letter case is not this client.
  Trel::set_registry_string(Trel::HKEY_CLASSES_ROOT, "pelmo\\Shell\\Open\\Command", "",
                            (home.root() / "NEW/Ravo").string() + " %1");
  ASSERT_EQ(Run(moved), 0);
  EXPECT_EQ(Value("pelmo\\Shell\\Open\\Command", ""), (moved / "Ravo").string() + " %1");
}

TEST_F(Registrar, XdgOpenReachesTheProgramWhenADisplayIsSet) {
  // xdg-open runs the Exec line without removing quotes: a path without
  // reserved characters needs none.
  const fs::path client = Install("plain");
  ASSERT_EQ(Run(client), 0);
  home.set("DISPLAY", ":99");
  EXPECT_EQ(Open({"xdg-open"}, "pelmo://runapp/?id=42"), "pelmo://runapp/?id=42\n");
}

TEST_F(Registrar, FailsVisiblyWhenNothingCanBeWritten) {
  const fs::path client = Install("c");
  std::ofstream(home.home() / "not-a-folder") << "x";
  home.set("XDG_DATA_HOME", home.home() / "not-a-folder");
  EXPECT_EQ(Run(client), 1);
}

}  // namespace
