// HttpFtpDownloader against nginx on loopback, over HTTP and HTTPS (a test
// CA, verification on): downloads, resume after kill -9 with a range
// request, release of a running download, errors and hostile inputs.

#include "download/http_ftp_downloader.h"
#include "download/tests/peers.h"
#include "foundation/deployment.h"
#include "tests/fake_platform/test_ca.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace dltest;
using namespace std::chrono_literals;

class HttpTest : public testing::Test {
 protected:
  void SetUp() override {
    www = tmp.path / "www";
    WriteRandomFile(www / "pkg" / "redist.bin", 8 * 1048576 + 7, 5);
    ca = std::make_unique<fake::TestCa>(tmp.path, "dl");
    cert = ca->issue("seed", {"localhost"}, {"127.0.0.1"});
    WriteText(tmp.path / "ravo.json", R"({"CaBundle":")" + ca->ca_file().string() + R"(","TimeScale":0.1})");
    ::setenv("RAVO_CONFIG", (tmp.path / "ravo.json").c_str(), 1);
    Trel::deployment::install(Trel::deployment::from_file(tmp.path / "ravo.json"));
  }
  void TearDown() override { Trel::deployment::install(Trel::deployment::from_json("{}")); }

  std::unique_ptr<Nginx> Serve(bool https, const std::string& extra = "", const std::string& tag = "nginx") {
    NginxOptions o;
    o.extra = extra;
    if (https) {
      o.certFile = cert.cert_file;
      o.keyFile = cert.key_file;
    }
    return std::make_unique<Nginx>(tmp.path / tag, www, o);
  }

  static bool RunUntil(HttpFtpDownloader& d, int want, std::chrono::milliseconds limit = 60s) {
    return WaitFor([&] { return d.CheckState(false) == want; }, limit);
  }

  TempDir tmp{"http"};
  fs::path www;
  std::unique_ptr<fake::TestCa> ca;
  fake::ServerCertificate cert;
};

TEST(HttpResumeFile, NameIsTheAddressHashAfterTheStatusFolder) {
  EXPECT_EQ(HttpFtpDownloader::ResumeHash(""), 0u);
  EXPECT_EQ(HttpFtpDownloader::ResumeHash("a"), 97u);
  EXPECT_EQ(HttpFtpDownloader::ResumeHash("ab"), 97u * 33 + 98);
  EXPECT_EQ(HttpFtpDownloader::ResumeHash(std::string(100, '\xff')), [] {
    std::uint32_t h = 0;
    for (int i = 0; i < 100; ++i) h = h * 33u + 255u;
    return h;
  }());
  struct Case {
    const char* status;
    const char* expected;
  } cases[] = {
      {"/d/status/", "/d/status/3299.resume"},
      {"/d/status", "/d/status3299.resume"},  // beside the folder, its name as prefix
      {"", "/save/3299.resume"},              // no status folder: beside the download
  };
  for (const auto& c : cases) EXPECT_EQ(HttpFtpDownloader::ResumeFilePath(c.status, "/save", "ab"), c.expected);
}

TEST_F(HttpTest, DownloadsOverHttpAndHttpsThenReleasesWhenDone) {
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    auto nginx = Serve(https, "", https ? "tls" : "plain");
    HttpFtpDownloader d;
    d.sourcePath = nginx->Base() + "/pkg/redist.bin";
    const fs::path save = tmp.path / (https ? "save-tls" : "save");
    ASSERT_TRUE(d.Start(save.c_str(), (save / "status/").c_str(), nullptr));
    ASSERT_TRUE(RunUntil(d, 2)) << d.GetStateText();
    EXPECT_EQ(d.GetFileSize(), 8u * 1048576 + 7);
    EXPECT_FLOAT_EQ(d.GetPercentDone(), 100);
    EXPECT_EQ(Sha256(save / "redist.bin"), Sha256(www / "pkg" / "redist.bin"));
    EXPECT_FALSE(fs::exists(save / "redist.bin.part"));
    const auto resume = HttpFtpDownloader::ResumeFilePath((save / "status/").string(), "", d.sourcePath);
    EXPECT_TRUE(fs::exists(resume));
    EXPECT_EQ(d.CheckState(true), 2);  // released with mode 1: the resume file goes
    EXPECT_FALSE(d.IsStarted());
    EXPECT_FALSE(fs::exists(resume));
    EXPECT_EQ(d.CheckState(false), 4);  // no download: this engine answers 4
  }
}

// kill -9 of the driver mid-file, then a new start on the same status
// folder: the resume file is loaded and a range request goes on from the
// bytes on disk.
TEST_F(HttpTest, KilledDownloadGoesOnWithARangeRequest) {
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    auto nginx = Serve(https, "limit_rate 2m;", https ? "tls" : "plain");
    const std::string url = nginx->Base() + "/pkg/redist.bin";
    const fs::path save = tmp.path / (https ? "save-tls" : "save");
    const fs::path part = save / "redist.bin.part";
    {
      Child driver({DriverPath().string(), "http", url, save.string(), (save / "status/").string()},
                   tmp.path / "driver1.log");
      ASSERT_TRUE(WaitFor([&] { std::error_code ec; return fs::file_size(part, ec) > 1048576 && !ec; }, 30s))
          << ReadText(tmp.path / "driver1.log");
      driver.Kill(SIGKILL);
    }
    const auto kept = fs::file_size(part);
    Child driver({DriverPath().string(), "http", url, save.string(), (save / "status/").string()},
                 tmp.path / "driver2.log");
    ASSERT_EQ(driver.Wait(), 0) << ReadText(tmp.path / "driver2.log");
    EXPECT_EQ(Sha256(save / "redist.bin"), Sha256(www / "pkg" / "redist.bin"));
    const std::string out = ReadText(tmp.path / "driver2.log");
    EXPECT_NE(out.find("range " + std::to_string(kept)), std::string::npos) << out;
    EXPECT_NE(nginx->Log().find("206 " + std::to_string(8 * 1048576 + 7 - kept) + " \"GET /pkg/redist.bin HTTP/1.1\" \"bytes=" +
                                std::to_string(kept) + "-\""),
              std::string::npos)
        << nginx->Log();
  }
}

// Release of a running download stops the transfer (the part stops growing
// and, with mode 2, is gone); so does the destructor.
TEST_F(HttpTest, ReleaseAndDestructorStopARunningDownload) {
  auto nginx = Serve(false, "limit_rate 1m;");
  const fs::path part = tmp.path / "save" / "redist.bin.part";
  auto growing = [&] {
    std::error_code ec;
    auto a = fs::file_size(part, ec);
    std::this_thread::sleep_for(1500ms);
    return fs::file_size(part, ec) != a;
  };
  {
    HttpFtpDownloader d;
    d.sourcePath = nginx->Base() + "/pkg/redist.bin";
    ASSERT_TRUE(d.Start((tmp.path / "save").c_str(), (tmp.path / "status/").c_str(), nullptr));
    ASSERT_TRUE(WaitFor([&] { return d.GetDownloadedSize() > 100000; }, 30s));
  }
  EXPECT_TRUE(fs::exists(part));  // kept for a later start
  EXPECT_FALSE(growing());

  HttpFtpDownloader d;
  d.sourcePath = nginx->Base() + "/pkg/redist.bin";
  ASSERT_TRUE(d.Start((tmp.path / "save").c_str(), (tmp.path / "status/").c_str(), nullptr));
  EXPECT_TRUE(WaitFor([&] { return d.GetRangeStart() > 0; }, 10s));
  d.Pause();
  EXPECT_TRUE(d.IsPaused());
  EXPECT_STREQ(d.GetStateText(), "暂停");
  d.Resume();
  EXPECT_STREQ(d.GetStateText(), "HTTP下载中");
  ASSERT_TRUE(WaitFor([&] { return d.GetDownloadedSize() > 2 * 1048576; }, 30s));
  EXPECT_EQ(d.Release(2), 0);
  EXPECT_FALSE(d.IsStarted());
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(tmp.path / "save" / "redist.bin"));
}

// A resume file written for another address (two addresses can share a
// hash) is not used: the download starts over and its bytes are right.
TEST_F(HttpTest, ResumeFileOfAnotherAddressIsIgnored) {
  auto nginx = Serve(false);
  const std::string url = nginx->Base() + "/pkg/redist.bin";
  const fs::path save = tmp.path / "save";
  WriteText(save / "redist.bin.part", std::string(3 * 1048576, 'x'));
  WriteText(HttpFtpDownloader::ResumeFilePath((tmp.path / "st/").string(), "", url),
            R"({"url":"http://elsewhere/redist.bin","file":")" + (save / "redist.bin").string() +
                R"(","size":9000000,"etag":"","lastModified":""})");
  HttpFtpDownloader d;
  d.sourcePath = url;
  ASSERT_TRUE(d.Start(save.c_str(), (tmp.path / "st/").c_str(), nullptr));
  ASSERT_TRUE(RunUntil(d, 2));
  EXPECT_EQ(d.GetRangeStart(), 0u);
  EXPECT_EQ(Sha256(save / "redist.bin"), Sha256(www / "pkg" / "redist.bin"));
}

// A changed file on the server (new validator) is fetched whole, not glued
// onto the old part.
TEST_F(HttpTest, ChangedServerFileIsFetchedWhole) {
  auto nginx = Serve(false);
  const std::string url = nginx->Base() + "/pkg/redist.bin";
  const fs::path save = tmp.path / "save";
  WriteText(save / "redist.bin.part", std::string(1048576, 'x'));
  WriteText(HttpFtpDownloader::ResumeFilePath((tmp.path / "st/").string(), "", url),
            R"({"url":")" + url + R"(","file":")" + (save / "redist.bin").string() +
                R"(","size":8388615,"etag":"\"0-old\"","lastModified":""})");
  HttpFtpDownloader d;
  d.sourcePath = url;
  ASSERT_TRUE(d.Start(save.c_str(), (tmp.path / "st/").c_str(), nullptr));
  ASSERT_TRUE(RunUntil(d, 2));
  EXPECT_EQ(Sha256(save / "redist.bin"), Sha256(www / "pkg" / "redist.bin"));
}

TEST_F(HttpTest, FailuresAndHostileAddresses) {
  auto nginx = Serve(true);
  struct Case {
    std::string url;
    bool starts;  // Start accepts it (and the transfer then fails)
  } cases[] = {
      {nginx->Base() + "/pkg/missing.bin", true},                                  // 404
      {"https://127.0.0.1:" + std::to_string(nginx->port) + "/pkg/redist.bin", true}, // name not in the certificate? IP is
      {"http://127.0.0.1:" + std::to_string(FreePort()) + "/x.bin", true},         // nobody listens
      {"", false},
      {nginx->Base() + "/", false},                       // no file name
      {nginx->Base() + "/pkg/%2e%2e", false},             // ".." in disguise
      {nginx->Base() + "/pkg/a%2fb", false},              // a "/" in disguise
      {nginx->Base() + "/pkg/a%00b", false},              // NUL
      {nginx->Base() + "/" + std::string(100000, 'n'), false},  // name too long
      {"file:///etc/passwd", true},                      // not a protocol a download may use
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 120));
    HttpFtpDownloader d;
    d.sourcePath = c.url;
    EXPECT_EQ(d.Start((tmp.path / "save").c_str(), (tmp.path / "st/").c_str(), nullptr), c.starts);
    if (!c.starts) continue;
    if (c.url.find("127.0.0.1:" + std::to_string(nginx->port)) != std::string::npos) {
      // The test certificate names 127.0.0.1 too: this one succeeds.
      EXPECT_TRUE(RunUntil(d, 2));
      continue;
    }
    ASSERT_TRUE(RunUntil(d, 4, 30s));
    EXPECT_STREQ(d.GetStateText(), "有错误");
  }
  EXPECT_FALSE(fs::exists(tmp.path / "passwd"));
  EXPECT_FALSE(fs::exists(tmp.path / "save" / "passwd"));

  // Without the test CA the server is not trusted.
  Trel::deployment::install(Trel::deployment::from_json("{}"));
  HttpFtpDownloader d;
  d.sourcePath = nginx->Base() + "/pkg/redist.bin";
  ASSERT_TRUE(d.Start((tmp.path / "untrusted").c_str(), "", nullptr));
  EXPECT_TRUE(RunUntil(d, 4, 30s));
  EXPECT_FALSE(fs::exists(tmp.path / "untrusted" / "redist.bin"));
}

}  // namespace
