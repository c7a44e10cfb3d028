// The statistics of a download end to end: the built Ravo downloads a
// loose-file package from an HTTP seed through "/task" after a log-in, and
// the fake statistics endpoint receives the download's figures and the
// install's report, field by field.

#include "download/tests/peers.h"
#include "tests/e2e_library/library_fixture.h"

#include <fmt/format.h>

namespace {

using namespace library_e2e;
namespace fs = std::filesystem;

constexpr std::uint64_t kGame = 2147483646;  // the highest the library takes
constexpr int kPackage = 31;
constexpr std::uint64_t kBytes = 3 << 20;

class DownloadReport : public LibraryEndToEnd {
 protected:
  void SetUp() override {
    LibraryEndToEnd::SetUp();
    fake::Options options;
    options.https = false;
    options.folder = root_ / "files";
    files_ = std::make_unique<fake::FakePlatform>(options);
    // The package: its files under the seed path, its torrent where the record points.
    const fs::path content = root_ / "make/Seeded";
    fs::create_directories(content / "data");
    dltest::WriteRandomFile(content / "data/level.bin", kBytes, 7);
    dltest::WriteText(content / "game.sh", "#!/bin/sh\n");
    const fs::path base = files_->files_folder() / fmt::format("apps/{}/{}", kGame, kPackage);
    fs::create_directories(base / "unpackaged");
    fs::create_directories(base / "torrent");
    fs::copy(content, base / "unpackaged/Seeded", fs::copy_options::recursive);
    dltest::MakeTorrent(content, base / "torrent/Seeded.torrent", 64 * 1024);
    Serve(kGame, fmt::format(R"({{"gameId":{},"packageId":{},"projectName":"Seeded","shortName":"Seeded",)"
                             R"("torrentUrl":"Seeded.torrent","appVersion":"1.0.1","versionTime":1700000000,)"
                             R"("packageSizeMB":3,"installSizeMB":3,"isSelfUpdate":0,"password":""}})",
                             kGame, kPackage));
    platform_->on("GET", "/InfoBox/downloadcontrol",
                  fake::Reply::json(fmt::format(
                      R"({{"resultCode":1,"result":{{"downloadSpeed":{{"maxDownloadSpeed":1024}},)"
                      R"("downloadSource":{{"trackers":[],"http_servers":[{{"name":"main","urls":["{}/"]}}]}}}}}})",
                      files_->base_url())));
    for (const char* method : {"GET", "POST"})
      platform_->on(method, "/gather.ashx", fake::Reply::json(R"({"resultCode":1,"result":null})"));
    std::ofstream(root_ / "ravo.json", std::ios::trunc)
        << R"({"LogToStderr":true,"LocalApiPort":)" << port_ << R"(,"TimeScale":0.1,"ApiBaseUrl":")" << platform_->base_url()
        << R"(/","CaBundle":")" << platform_->ca_file().string() << R"(","FallbackApiBaseUrl":")"
        << platform_->base_url() << R"(/","MemberServiceUrl":")" << platform_->base_url()
        << R"(","AchievementServiceUrl":")" << platform_->base_url() << R"(","PackageDownloadUrl":")"
        << files_->base_url() << R"(","StatisticsServiceUrl":")" << platform_->base_url() << "/gather.ashx\"}";
  }
  void TearDown() override {
    files_.reset();
    LibraryEndToEnd::TearDown();
  }

  std::vector<fake::Request> Posted() {
    std::vector<fake::Request> out;
    for (const auto& r : platform_->requests())
      if (r.path == "/gather.ashx" && r.method == "POST") out.push_back(r);
    return out;
  }

  std::unique_ptr<fake::FakePlatform> files_;
};

TEST_F(DownloadReport, AFinishedDownloadReportsItsFiguresAndItsInstall) {
  ASSERT_TRUE(StartAndWait()) << Output();
  testing_fakes::fake_ui ui;  // a listener, or the client quits without its user interface
  Listen(ui);
  ASSERT_TRUE(Login()) << Output();
  const fs::path library = root_ / "library";
  fs::create_directories(library);
  Post("/applibs", R"({"path":")" + library.string() + R"("})");
  ASSERT_EQ(PostWhenUp("/task", fmt::format(R"({{"appId":{},"libraryFolder":"{}","version":""}})", kGame, library.string())),
            "0\n");
  // The install reports at once; the download reports when its downloader
  // is released: here at the client's quit (else at the game's first start).
  ASSERT_TRUE(Eventually([&] { return Posted().size() == 1; })) << Output();
  ::kill(runs_.back().first, SIGTERM);
  ASSERT_EQ(runs_.back().second.wait_for(kBound), std::future_status::ready);
  std::this_thread::sleep_for(300ms);  // room for a report too many, not a timing assertion
  const auto posted = Posted();
  ASSERT_EQ(posted.size(), 2u);
  std::map<std::string, std::string> byAction;
  for (const auto& r : posted) byAction[r.body.substr(0, r.body.find('&'))] = r.body;

  EXPECT_EQ(byAction["action=installsuccess"],
            R"(action=installsuccess&JsonData={"userid":"user-1","gameId":2147483646})");

  const std::string downlog = byAction["action=downlog"];
  ASSERT_EQ(downlog.rfind("action=downlog&JsonData={", 0), 0u) << downlog;
  rapidjson::Document doc;
  ASSERT_FALSE(doc.Parse(downlog.c_str() + downlog.find('{')).HasParseError()) << downlog;
  std::vector<std::string> keys;
  for (const auto& m : doc.GetObject()) keys.emplace_back(m.name.GetString());
  EXPECT_EQ(keys, (std::vector<std::string>{"c_uid", "c_gid", "c_downKB", "c_downFormServer", "c_lowSpeedTime",
                                            "c_avgDown", "c_avgUp", "c_maxSpeed", "c_limitSpeed", "c_percent"}));
  EXPECT_STREQ(doc["c_uid"].GetString(), "user-1");
  EXPECT_EQ(doc["c_gid"].GetUint64(), kGame);
  // Whole kilobytes of the package (the seed served all of it), texts of digits.
  const auto number = [&](const char* key) {
    const std::string text = doc[key].IsString() ? doc[key].GetString() : "?";
    EXPECT_TRUE(!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) << key << " " << text;
    return std::strtoull(text.c_str(), nullptr, 10);
  };
  const auto kilobytes = number("c_downKB");
  EXPECT_GE(kilobytes, kBytes / 1024) << downlog;
  EXPECT_LE(kilobytes, kBytes / 1024 * 11 / 10) << downlog;
  // It came from the HTTP seed (the engine counts a seed connection's bytes
  // once a second, so its last second may be missing), no faster than the
  // platform's limit of 1024 KB/s (bursts allowed for), which is reported in
  // bytes. The highest speed is sampled, so a burst between samples is not
  // seen: only its bound is checked.
  const auto fromServer = number("c_downFormServer");
  EXPECT_GT(fromServer, 0u) << downlog;
  EXPECT_LE(fromServer, kilobytes) << downlog;
  EXPECT_LE(number("c_maxSpeed"), 2048u) << downlog;
  EXPECT_STREQ(doc["c_limitSpeed"].GetString(), "1048576");
  EXPECT_STREQ(doc["c_avgUp"].GetString(), "0") << "nobody to upload to";
  for (const char* key : {"c_lowSpeedTime", "c_avgDown"}) number(key);
  EXPECT_STREQ(doc["c_percent"].GetString(), "100.000000");
  for (const auto& r : posted) EXPECT_EQ(r.body.find("tok"), std::string::npos) << r.body;
}

}  // namespace
