/*
 * Tests the deployment settings: typed reads with per-key fallbacks from JSON text, the time scale
 * applied by scaled(), logging of unknown keys, and the error message read_file() gives for each
 * kind of bad file. They also cover how load_program_deployment() applies the log settings or
 * refuses to start, and check that README.md carries the declared key table. The tests that
 * install a deployment or set a log file put back a default deployment or close the file before
 * they end, so later tests see defaults.
 */
#include "foundation/deployment.h"

#include "foundation/log.h"
#include "tests/support/temp_folder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace {

TEST(Deployment, ReadsTypedValuesAndFallsBackPerKey) {
  auto d = Trel::deployment::from_json(
      R"({"ApiBaseUrl":"https://127.0.0.1:8443/","LocalApiPort":6000,"TimeScale":0.01,"Verify":true,"List":[1]})");
  EXPECT_EQ(d.get_string("ApiBaseUrl", "x"), "https://127.0.0.1:8443/");
  EXPECT_EQ(d.get_string("Missing", "fallback"), "fallback");
  // LocalApiPort holds a number, so reading it as a string gives the fallback: a value of the
  // wrong kind counts as absent.
  EXPECT_EQ(d.get_string("LocalApiPort", "wrong kind"), "wrong kind");
  EXPECT_EQ(d.local_api_port(), 6000);
  EXPECT_DOUBLE_EQ(d.time_scale(), 0.01);
  EXPECT_TRUE(d.get_bool("Verify", false));
  // has() is false for the key whose value is an array.
  EXPECT_FALSE(d.has("List"));
  EXPECT_EQ(d.get_int("Missing", 7), 7);
}

TEST(Deployment, BadFilesGiveDefaults) {
  // Text that is not JSON, a root that is not an object, and out-of-range values all fall back:
  // TimeScale -3 is not above 0 and port 70000 is past 65535, so the defaults 1.0 and 5222 stay.
  for (const char* text : {"", "not json", "[1,2]", R"({"TimeScale":-3,"LocalApiPort":70000})"}) {
    auto d = Trel::deployment::from_json(text);
    EXPECT_DOUBLE_EQ(d.time_scale(), 1.0) << text;
    EXPECT_EQ(d.local_api_port(), 5222) << text;
  }
  auto missing = Trel::deployment::from_file("/nonexistent/ravo.json");
  EXPECT_TRUE(missing.source().empty());
}

TEST(Deployment, InstalledSettingsScaleIntervals) {
  Trel::deployment::install(Trel::deployment::from_json(R"({"TimeScale":0.001})"));
  EXPECT_EQ(Trel::scaled(std::chrono::seconds(60)), std::chrono::milliseconds(60));
  // 10 microseconds at scale 0.001 is 10 nanoseconds, yet the expected result is 1 ms: the scaled
  // interval is not allowed to shrink to zero here.
  EXPECT_EQ(Trel::scaled(std::chrono::microseconds(10)), std::chrono::milliseconds(1));
  // Puts back a default deployment so that later tests see the time scale 1.
  Trel::deployment::install(Trel::deployment{});
  EXPECT_EQ(Trel::scaled(std::chrono::seconds(1)), std::chrono::milliseconds(1000));
}

TEST(Deployment, AnUnknownKeyIsLoggedByName) {
  // The process id in the name keeps test processes that run at the same time from sharing one log
  // file.
  const auto log_file = std::filesystem::temp_directory_path() / ("deployment-log-" + std::to_string(::getpid()));
  ASSERT_TRUE(Trel::log::set_file(log_file));
  auto d = Trel::deployment::from_json(R"({"TimeScal":0.5,"LocalApiPort":6000,"CaBundel":[]})");
  // The file is closed before it is read, so what from_json logged is in it.
  Trel::log::close_file();
  std::ifstream in(log_file);
  const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(log_file);
  EXPECT_NE(logged.find(R"(unknown key "TimeScal")"), std::string::npos) << logged;
  EXPECT_NE(logged.find(R"(unknown key "CaBundel")"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("LocalApiPort"), std::string::npos) << "a declared key is not reported";
  EXPECT_DOUBLE_EQ(d.time_scale(), 1.0) << "the misspelled key sets nothing";
  EXPECT_EQ(d.local_api_port(), 6000);
}

TEST(Deployment, DeclaredKeysGiveTheirDefaults) {
  const Trel::deployment empty;
  EXPECT_EQ(empty.get(Trel::keys::ApiBaseUrl), "https://localhost:18443/");
  EXPECT_EQ(empty.get(Trel::keys::LocalApiPort), 5222);
  EXPECT_DOUBLE_EQ(empty.get(Trel::keys::TimeScale), 1.0);
  auto set = Trel::deployment::from_json(R"({"ApiBaseUrl":"https://api.example/","LocalApiPort":"6000"})");
  EXPECT_EQ(set.get(Trel::keys::ApiBaseUrl), "https://api.example/");
  // The port given as the text "6000" is of the wrong type, so get() returns the declared default
  // 5222 and does not convert it.
  EXPECT_EQ(set.get(Trel::keys::LocalApiPort), 5222) << "a value of the wrong type gives the default";
}

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A deployment file read at a program's start: every way it can fail gives one
// message naming the file, the key or the position, and what was expected.
TEST(DeploymentFile, ProblemsAreNamedWithWhatWasExpected) {
  test_support::temp_folder tmp;
  const auto file = tmp / "ravo.json";
  const std::string path = file.string();
  struct Case {
    std::string what;
    std::string text;  // the file's content
    std::string error;  // empty: it serves
  } cases[] = {
      {"not JSON", "not json", "the deployment file " + path + " is not JSON: line 1, column 2: Invalid value."},
      {"a member without its name, on line 3", "{\n  \"LocalApiPort\": 6000,\n}",
       "is not JSON: line 3, column 1: Missing a name for object member."},
      {"empty", "", "is not JSON: line 1, column 1: The document is empty."},
      {"text after the object", "{} {}", "is not JSON: line 1, column 4: The document root must not be followed by other values."},
      {"an array", "[1,2]", "the deployment file " + path + " holds an array, not a JSON object of settings"},
      {"nested without end", std::string(100000, '[') + std::string(100000, ']'), "nests deeper than 128 levels"},
      {"larger than a deployment file", "{\"x\":\"" + std::string(2 << 20, 'a') + "\"}", "more than a deployment file holds"},
      {"a number as text", R"({"TimeScale":"fast"})",
       "the deployment file " + path + R"( sets "TimeScale" to "fast": expected a number above 0 and at most 1000)"},
      {"no time at all", R"({"TimeScale":0})", R"(sets "TimeScale" to 0: expected a number above 0)"},
      {"a port out of range", R"({"LocalApiPort":70000})",
       R"(sets "LocalApiPort" to 70000: expected an integer from 1 to 65535)"},
      {"port 0 where it means no port", R"({"DownloadProxyPort":0})", R"(sets "DownloadProxyPort" to 0: expected an integer from 1)"},
      {"a fraction of a port", R"({"LocalApiPort":6000.5})", R"(sets "LocalApiPort" to 6000.5: expected an integer)"},
      {"a port past every integer", R"({"LocalApiPort":18446744073709551615})",
       R"(sets "LocalApiPort" to 18446744073709551615: expected an integer)"},
      {"a port as text", R"({"LocalApiPort":"6000"})", R"(sets "LocalApiPort" to "6000": expected an integer)"},
      {"a flag as a number", R"({"BtEnableDht":1})", R"(sets "BtEnableDht" to 1: expected true or false)"},
      {"no megabytes", R"({"LogFileMegabytes":0})", R"(sets "LogFileMegabytes" to 0: expected an integer from 1 to 1024)"},
      {"an unknown level", R"({"LogLevel":"loud"})",
       R"(sets "LogLevel" to "loud": expected one of "error", "warning", "info", "debug")"},
      {"a token that is not a text is not shown", R"({"SystemToken":987654321})",
       R"(sets "SystemToken" to a number: expected a text)"},
      {"a list where a text goes", R"({"CaBundle":["a.pem"]})", R"(sets "CaBundle" to an array: expected a text)"},
      {"the first problem is named", R"({"LocalApiPort":0,"TimeScale":-1})", R"(sets "LocalApiPort" to 0)"},
      {"every limit met", R"({"LogLevel":"debug","TimeScale":0.001,"LocalApiPort":65535,"BtListenPort":0,"Extra":[1]})", ""},
      {"only unknown keys, very many", [] {
         // Twenty thousand unknown keys and a final null: the file is valid JSON, far smaller than
         // the 2 MiB text of the oversized case, and must load however many unknown keys there
         // are.
         std::string many = "{";
         for (int i = 0; i < 20000; ++i) many += fmt::format("\"Key{}\":{},", i, i);
         return many + "\"Last\":null}";
       }(), ""},
  };
  for (const auto& c : cases) {
    // Every case truncates the same file, so no case sees what an earlier one wrote.
    std::ofstream(file, std::ios::trunc | std::ios::binary) << c.text;
    // With true, the file is required: a missing one is an error, where false gives defaults (see
    // the calls below).
    const auto r = Trel::deployment::read_file(file, true);
    if (c.error.empty()) {
      ASSERT_TRUE(r.settings) << c.what << ": " << r.error;
      EXPECT_EQ(r.settings->source(), file) << c.what;
      continue;
    }
    EXPECT_FALSE(r.settings) << c.what;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.what << ": " << r.error;
    // Every error names the file's path, and none may show the SystemToken value 987654321, which
    // its case expects to see described only as a number.
    EXPECT_NE(r.error.find(path), std::string::npos) << c.what << ": " << r.error;
    EXPECT_EQ(r.error.find("987654321"), std::string::npos) << r.error;
  }

  // Files that are not there or not files.
  const auto missing = Trel::deployment::read_file(tmp / "none.json", true);
  EXPECT_EQ(missing.error, "cannot read the deployment file " + (tmp / "none.json").string() + ": No such file or directory");
  EXPECT_TRUE(Trel::deployment::read_file(tmp / "none.json", false).settings) << "no file beside the program: defaults";
  // A directory fails even with false: that flag forgives only a file that is absent, not a path
  // that is there but is not a file.
  EXPECT_NE(Trel::deployment::read_file(tmp.path(), false).error.find(": not a file"), std::string::npos);
  // A named pipe exists but is not a regular file, so read_file must refuse it as not a file.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  EXPECT_NE(Trel::deployment::read_file(tmp / "fifo", true).error.find(": not a file"), std::string::npos);
}

// Standard error of this process into a file for the life of the object.
class captured_stderr {
 public:
  // Flushes stdio first, so lines already buffered go to the real standard error, then saves
  // descriptor 2 with dup and points it at the file.
  explicit captured_stderr(const std::filesystem::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~captured_stderr() { release(); }
  // Restores the saved descriptor at most once: saved_ becomes -1, so the destructor's later call
  // only reads the file again.
  std::string release() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    return slurp(file_);
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

// A program's start: the file's log settings take effect, or the one message
// goes to standard error and the log. Standard error (not a terminal here)
// receives lines when the deployment says so or when there is no log file.
TEST(DeploymentFile, AProgramStartAppliesTheLogSettingsOrStops) {
  test_support::temp_folder tmp;
  const auto config = tmp / "ravo.json";
  ::setenv("RAVO_CONFIG", config.c_str(), 1);
  struct Case {
    std::string what;
    std::optional<std::string> text;  // none: no file
    bool log_file;
    bool starts;
    bool debug_kept;
    bool to_stderr;
  } cases[] = {
      {"defaults", "{}", true, true, false, false},
      {"lines to standard error too", R"({"LogToStderr":true})", true, true, false, true},
      {"no log file: standard error", "{}", false, true, false, true},
      {"debug lines", R"({"LogLevel":"debug"})", true, true, true, false},
      {"a file named but missing", std::nullopt, true, false, false, true},
      {"a broken file", R"({"TimeScale":"fast"})", true, false, false, true},
  };
  for (const auto& c : cases) {
    // Removing the file first makes the std::nullopt case see no file at all.
    std::filesystem::remove(config);
    if (c.text) std::ofstream(config) << *c.text;
    const auto log_file = tmp / "ravo.log";
    std::filesystem::remove(log_file);
    // Without a log file, the expectations below look for the debug line in standard error.
    if (c.log_file) {
      ASSERT_TRUE(Trel::log::set_file(log_file));
    }
    // The level and the stderr switch are reset for each case, because the previous case's
    // load_program_deployment() may have changed them.
    Trel::log::set_level(Trel::log::level::info);
    Trel::log::set_stderr(false);
    captured_stderr err(tmp / "stderr");
    const bool started = Trel::load_program_deployment();
    Trel::log::debug("probe", "a debug line");
    Trel::log::info("probe", "an info line");
    // Standard error is restored and read before the log file is closed.
    const std::string stderr_text = err.release();
    Trel::log::close_file();
    const std::string logged = slurp(log_file);
    EXPECT_EQ(started, c.starts) << c.what;
    if (!c.starts) {
      // A broken file is reported by its key and value, a missing one by the system's message, and
      // both go to standard error and to the log.
      const std::string why = c.text ? R"(sets "TimeScale" to "fast")" : "No such file or directory";
      EXPECT_NE(stderr_text.find("[error] deployment: "), std::string::npos) << c.what << ": " << stderr_text;
      EXPECT_NE(stderr_text.find(config.string()), std::string::npos) << c.what << ": " << stderr_text;
      EXPECT_NE(stderr_text.find(why), std::string::npos) << c.what << ": " << stderr_text;
      EXPECT_NE(logged.find(why), std::string::npos) << c.what << ": " << logged;
      continue;
    }
    EXPECT_EQ(stderr_text.find("an info line") != std::string::npos, c.to_stderr) << c.what << ": " << stderr_text;
    // Debug lines are looked for in the log file when there is one, and otherwise in standard
    // error.
    EXPECT_EQ((c.log_file ? logged : stderr_text).find("a debug line") != std::string::npos, c.debug_kept) << c.what;
  }
  ::unsetenv("RAVO_CONFIG");
  // Puts back a default deployment, since load_program_deployment() may have installed the file's
  // settings.
  Trel::deployment::install(Trel::deployment{});
}

// The README's table of deployment keys is the declared list, row for row.
TEST(Deployment, TheReadmeListsEveryDeclaredKey) {
  // The header is part of the searched text, so the README must hold header and rows together, in
  // the declared order.
  std::string table = "| key | type | default | what it sets |\n|---|---|---|---|\n";
  for (const auto& k : Trel::declared_deployment_keys()) {
    // A secret key's default is never printed, only "a built-in value". An empty default reads
    // "(empty)", and any other default is shown in backquotes.
    const std::string fallback = k.secret ? "a built-in value" : k.fallback.empty() ? "(empty)" : "`" + k.fallback + "`";
    table += fmt::format("| `{}` | {} | {} | {} |\n", k.name, k.type, fallback, k.description);
  }
  std::ifstream in(std::filesystem::path(RAVO_SOURCE_DIR) / "README.md");
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(readme.find(table), std::string::npos) << "README.md should hold this table:\n" << table;
  std::set<std::string_view> names;
  // Each declared key name appears once: insert() fails on a duplicate.
  for (const auto& k : Trel::declared_deployment_keys()) EXPECT_TRUE(names.insert(k.name).second) << k.name;
  EXPECT_EQ(Trel::find_deployment_key("CaBundle")->type, "text");
  // The lookup is case-sensitive: "cabundle" finds nothing.
  EXPECT_EQ(Trel::find_deployment_key("cabundle"), nullptr);
}

}  // namespace
