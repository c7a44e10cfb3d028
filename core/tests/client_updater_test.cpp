/*
 * Drives RequestPatchInformation against a local fake HTTP platform. The deployment is pointed at
 * the platform's base URL and CA bundle. Each case scripts the JSON reply to GET /data.ashx, sets
 * the current region, and checks validity, the chosen download URL and the checksum. The table
 * covers four things: how regions map to reply objects, a complete incremental object winning over
 * the regional one, checksums coming back upper-cased, and failures leaving the fields empty.
 */
#include "core/client_updater.h"

#include "foundation/deployment.h"
#include "tests/fake_platform/fake_platform.h"
#include "webapi/service_settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace {

// The version reply with the region objects the core may pick.
std::string Reply(const std::string& incremental) {
  return R"({"resultCode":1,"result":{"version":"1.2.3.5","version_type":1,"whatisnew":"w","incremental":)" +
         incremental +
         R"(,"mainland":{"downloadURL":"http://h/m.zip","checksum":"aa"},"internation":{"downloadURL":"http://h/i.zip","checksum":"bb"},)"
         R"("tw":{"downloadURL":"http://h/t.zip","checksum":"cc"},"english":{"downloadURL":"http://h/e.zip","checksum":"dd"}}})";
}

TEST(ClientUpdateQuery, RegionIncrementalAndChecksumCase) {
  test_support::temp_folder temp;
  fake::Options options;
  options.folder = temp.path().string();
  fake::FakePlatform info(options);
  Trel::deployment::install(Trel::deployment::from_json(fmt::format(
      R"({{"InfoServiceUrl":"{}","CaBundle":"{}","TimeScale":0.05}})", info.base_url(), info.ca_file().string())));
  // An incremental object whose fields are both empty, so the regional entry is chosen.
  const std::string none = R"({"downloadURL":"","checksum":""})";
  struct Case {
    const char* name;
    std::string reply;
    int region;
    bool valid;
    const char* url;
    const char* checksum;
  } cases[] = {
      {"region 1 is internation", Reply(none), 1, true, "http://h/i.zip", "BB"},
      {"region 2 is mainland", Reply(none), 2, true, "http://h/m.zip", "AA"},
      {"region 3 is tw", Reply(none), 3, true, "http://h/t.zip", "CC"},
      {"region 4 is english", Reply(none), 4, true, "http://h/e.zip", "DD"},
      {"complete incremental", Reply(R"({"downloadURL":"http://h/inc.zip","checksum":"ee"})"), 2, true,
       "http://h/inc.zip", "EE"},
      {"incremental without checksum", Reply(R"({"downloadURL":"http://h/inc.zip","checksum":""})"), 2, true,
       "http://h/m.zip", "AA"},
      {"no incremental", R"({"resultCode":1,"result":{"version":"1","mainland":{"downloadURL":"u","checksum":"c"}}})", 2,
       false, "", ""},
      {"failure code", R"({"resultCode":0,"result":{}})", 2, false, "", ""},
      {"not JSON", "<html>", 2, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    info.on("GET", "/data.ashx", fake::Reply::json(c.reply));
    ClientRequest::SetCurrentRegion(c.region);
    PatchInformation p;
    RequestPatchInformation(p);
    EXPECT_EQ(p.valid, c.valid);
    EXPECT_EQ(p.downloadURL, c.url);
    EXPECT_EQ(p.checksum, c.checksum);
  }
  // Only the last request is inspected; its query carries the JSON body with code 10030.
  EXPECT_EQ(info.requests().back().query, R"(JsonData={"Code":"10030"})");
  // Resets the installed deployment so later tests do not keep reaching the fake server.
  Trel::deployment::install(Trel::deployment::from_json("{}"));
}

}  // namespace
