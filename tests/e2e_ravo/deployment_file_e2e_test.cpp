// The built programs with a deployment file that cannot serve: each stops at
// once with exit code 78 and one message naming the file and what is wrong,
// on standard error and in its log, instead of running on defaults.

#include "platform/process.h"
#include "tests/support/temp_home.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(DeploymentFileEndToEnd, EveryProgramStopsWithCode78AndSaysWhy) {
  struct Program {
    const char* name;
    const char* built;
    const char* log;  // in the user data folder; empty: none
  } programs[] = {{"Ravo", RAVO_PROGRAM, "ravo.log"}, {"Updater", UPDATER_PROGRAM, "updater.log"}, {"Stovra", STOVRA_PROGRAM, ""}};
  struct Case {
    const char* what;
    const char* text;     // null: no file
    bool named;           // by RAVO_CONFIG; else ravo.json beside the program
    std::string message;  // after the file's name
  } cases[] = {
      {"named but missing", nullptr, true, ": No such file or directory"},
      {"not JSON", "{\"LocalApiPort\": 6000,\n}", true, " is not JSON: line 2, column 1: Missing a name for object member."},
      {"a port out of range beside the program", R"({"LocalApiPort":70000})", false,
       R"( sets "LocalApiPort" to 70000: expected an integer from 1 to 65535)"},
  };
  for (const auto& p : programs) {
    for (const auto& c : cases) {
      test_support::temp_home home;
      const fs::path client = home.root() / "client";
      fs::create_directories(client);
      std::error_code ec;
      fs::create_hard_link(p.built, client / p.name, ec);
      if (ec) fs::copy_file(p.built, client / p.name);
      const fs::path config = c.named ? home.root() / "ravo.json" : client / "ravo.json";
      if (c.named)
        home.set("RAVO_CONFIG", config);
      else
        ::unsetenv("RAVO_CONFIG");
      if (c.text) std::ofstream(config) << c.text;

      platform::spawn_options options;
      options.stdout_fd = ::open((home.root() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      options.stderr_to_stdout = true;
      options.stdin_text = "";
      options.search_path = true;
      // A program that runs on after all is ended, not left behind.
      const auto code = platform::start_and_wait({"timeout", "-s", "KILL", "60", (client / p.name).string(), "--appId=1"},
                                                 options, 90s);
      ::close(options.stdout_fd);
      const std::string out = slurp(home.root() / "out");
      const std::string expected = "[error] deployment: " +
                                   std::string(c.text ? "the deployment file " : "cannot read the deployment file ") +
                                   config.string() + c.message;
      EXPECT_EQ(code, 78) << p.name << ", " << c.what << ":\n" << out;
      EXPECT_NE(out.find(expected), std::string::npos) << p.name << ", " << c.what << ":\n" << out;
      if (*p.log) {
        const std::string logged = slurp(home.home() / ".local/share/Ravo/userdata" / p.log);
        EXPECT_NE(logged.find(expected), std::string::npos) << p.name << ", " << c.what << ":\n" << logged;
      }
    }
  }
}

}  // namespace
