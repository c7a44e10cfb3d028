#include "foundation/deployment.h"

#include "foundation/log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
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
  EXPECT_EQ(d.get_string("LocalApiPort", "wrong kind"), "wrong kind");
  EXPECT_EQ(d.local_api_port(), 6000);
  EXPECT_DOUBLE_EQ(d.time_scale(), 0.01);
  EXPECT_TRUE(d.get_bool("Verify", false));
  EXPECT_FALSE(d.has("List"));
  EXPECT_EQ(d.get_int("Missing", 7), 7);
}

TEST(Deployment, BadFilesGiveDefaults) {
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
  EXPECT_EQ(Trel::scaled(std::chrono::microseconds(10)), std::chrono::milliseconds(1));
  Trel::deployment::install(Trel::deployment{});
  EXPECT_EQ(Trel::scaled(std::chrono::seconds(1)), std::chrono::milliseconds(1000));
}

TEST(Deployment, AnUnknownKeyIsLoggedByName) {
  const auto log_file = std::filesystem::temp_directory_path() / ("deployment-log-" + std::to_string(::getpid()));
  ASSERT_TRUE(Trel::log::set_file(log_file));
  auto d = Trel::deployment::from_json(R"({"TimeScal":0.5,"LocalApiPort":6000,"CaBundel":[]})");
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
  EXPECT_EQ(set.get(Trel::keys::LocalApiPort), 5222) << "a value of the wrong type gives the default";
}

// The README's table of deployment keys is the declared list, row for row.
TEST(Deployment, TheReadmeListsEveryDeclaredKey) {
  std::string table = "| key | type | default | what it sets |\n|---|---|---|---|\n";
  for (const auto& k : Trel::declared_deployment_keys()) {
    const std::string fallback = k.secret ? "a built-in value" : k.fallback.empty() ? "(empty)" : "`" + k.fallback + "`";
    table += fmt::format("| `{}` | {} | {} | {} |\n", k.name, k.type, fallback, k.description);
  }
  std::ifstream in(std::filesystem::path(RAVO_SOURCE_DIR) / "README.md");
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(readme.find(table), std::string::npos) << "README.md should hold this table:\n" << table;
  std::set<std::string_view> names;
  for (const auto& k : Trel::declared_deployment_keys()) EXPECT_TRUE(names.insert(k.name).second) << k.name;
  EXPECT_EQ(Trel::find_deployment_key("CaBundle")->type, "text");
  EXPECT_EQ(Trel::find_deployment_key("cabundle"), nullptr);
}

}  // namespace
