#include "foundation/deployment.h"

#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace
