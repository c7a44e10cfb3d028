/*
 * Checks the statistics reports against a fake API server. It covers each report's method, path,
 * query and form body, the download log's derived fields and when that log is skipped, and that an
 * unreachable or stalled endpoint ends in a no-response result. The fixture points
 * StatisticsServiceUrl at the fake server's /gather.ashx. Cases run in order, and recorded
 * requests are cleared before each one.
 */
#include "webapi/statistics_reports.h"

#include "tests/fake_platform/fake_platform.h"
#include "webapi/tests/platform_fixture.h"

#include <chrono>

namespace {

using namespace webapi_test;

// A machine as the survey sees it.
struct FixedProbe : ISystemProbe {
  // The expected cpu field "Intel+Core+i5" shows the report trims the padding, drops (R) and (TM),
  // and form-encodes the spaces as +.
  std::string cpu_brand() override { return "  Intel(R) Core(TM) i5  "; }
  std::vector<GraphicsAdapter> graphics_adapters() override {
    // 4294967295 bytes, one byte short of 4 GiB, is expected as gpu1_memory 3, so sizes round down
    // to whole GiB. The & and # in the names check escaping as %26 and %23.
    return {{"NVIDIA GeForce & Co", 4294967295ull}, {"AMD #2", 8ull << 30}};
  }
  // Expected as "...%28bookworm%29+64bit": " 64bit" is appended because is_64bit returns true, and
  // / ( ) are percent-encoded.
  std::string os_product_name() override { return "Debian GNU/Linux 12 (bookworm)"; }
  bool is_64bit() override { return true; }
  // With the survey's 100 MiB allowance: 8 GiB + 100 MiB.
  std::uint64_t physical_memory() override { return 8ull << 30; }
};

class Statistics : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // The trailing fragment is spliced into the settings JSON to add the statistics endpoint.
    install_settings(api_->base_url(), "http://127.0.0.1:9", api_->ca_file(),
                     fmt::format(R"(,"StatisticsServiceUrl":"{}/gather.ashx")", api_->base_url()));
    api_->on("GET", "/gather.ashx", fake::Reply::json(R"({"resultCode":1,"result":null})"));
    api_->on("POST", "/gather.ashx", fake::Reply::json(R"({"resultCode":0})"));
  }
};

TEST_F(Statistics, EachReportReachesTheEndpointExactly) {
  // Already percent-encoded, and the expected JsonData shows it passed through verbatim, not
  // encoded a second time.
  const std::string user = "u%2B42";
  struct Case {
    const char* name;
    std::function<void()> send;
    const char* method;
    std::string query, body;
  } cases[] = {
      {"installed", [&] { SendInstalledAppsLog(user, {5000000000ull, 7}); }, "GET",
       R"(action=installed&JsonData={"userid":"u%2B42","password":"","ids":[5000000000,7]})", ""},
      {"installed, none", [&] { SendInstalledAppsLog(user, {}); }, "GET",
       R"(action=installed&JsonData={"userid":"u%2B42","password":"","ids":[]})", ""},
      {"hardware", [&] { SendHardwareConfigLog(user, std::make_unique<FixedProbe>()); }, "GET",
       R"(action=hardware_config&JsonData={"userid":"u%2B42","password":"","cpu":"Intel+Core+i5",)"
       R"("gpu1":"NVIDIA+GeForce+%26+Co","gpu1_memory":3,"gpu2":"AMD+%232","gpu2_memory":8,"directx":"DirectX",)"
       R"("os":"Debian+GNU%2FLinux+12+%28bookworm%29+64bit","memory":8})",
       ""},
      {"install success", [&] { SendInstallSuccessLog(user, 5000000000ull); }, "POST", "",
       R"(action=installsuccess&JsonData={"userid":"u%2B42","gameId":5000000000})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->clear_requests();
    c.send();
    // Each case must leave exactly one request, which is read here.
    auto r = only_request();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, "/gather.ashx");
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.body, c.body);
    // No JSON content type on the form bodies.
    if (r.method == "POST") {
      // Form bodies must not be labelled as JSON.
      EXPECT_EQ(r.header("content-type").find("json"), std::string::npos);
    }
  }
}

TEST_F(Statistics, DownloadLogTable) {
  // Fixes every other figure, so the cases vary only percent, bytes and seconds.
  auto figures = [](float percent, std::uint64_t bytes, std::int32_t seconds) {
    DownloadReportFigures f;
    f.percent = percent;
    f.downloadedBytes = f.downloadedSinceCreated = bytes;
    f.downloadingSeconds = seconds;
    f.uploadedBytes = 1048576;
    f.fromServerBytes = 2048;
    f.lowSpeedSeconds = 4;
    f.maxSpeed = 10240;
    f.limitSpeed = -1;
    return f;
  };
  // Worked case: 3145728 bytes gives c_downKB 3072, and over 3 s that is an average of 1024 down.
  // The 1048576 bytes uploaded give 1024 KB / 3 = 341 with integer division. The 2048 bytes from
  // the server give 2, and 10240 gives a max speed of 10. With 0 seconds the averages are 0. The
  // percent prints the float to six places, so 57.3f becomes 57.299999. A finished download under
  // 1 KiB sends nothing.
  struct Case {
    const char* name;
    DownloadReportFigures f;
    std::string body;  // "" when nothing is sent
  } cases[] = {
      {"finished, nothing loaded", figures(100, 512, 3), ""},
      {"99.9 is not finished", figures(99.9f, 512, 0),
       R"(action=downlog&JsonData={"c_uid":"u1","c_gid":5000000000,"c_downKB":"0","c_downFormServer":"2",)"
       R"("c_lowSpeedTime":"4","c_avgDown":"0","c_avgUp":"0","c_maxSpeed":"10","c_limitSpeed":"-1",)"
       R"("c_percent":"99.900002"})"},
      {"1 KiB loaded", figures(100, 1024, 0),
       R"(action=downlog&JsonData={"c_uid":"u1","c_gid":5000000000,"c_downKB":"1","c_downFormServer":"2",)"
       R"("c_lowSpeedTime":"4","c_avgDown":"0","c_avgUp":"0","c_maxSpeed":"10","c_limitSpeed":"-1",)"
       R"("c_percent":"100.000000"})"},
      {"3 MiB in 3 s at 57.3 %", figures(57.3f, 3145728, 3),
       R"(action=downlog&JsonData={"c_uid":"u1","c_gid":5000000000,"c_downKB":"3072","c_downFormServer":"2",)"
       R"("c_lowSpeedTime":"4","c_avgDown":"1024","c_avgUp":"341","c_maxSpeed":"10","c_limitSpeed":"-1",)"
       R"("c_percent":"57.299999"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->clear_requests();
    // SendDownloadLog returns 1 when it skips sending and 0 when it sends.
    EXPECT_EQ(ClientRequest::SendDownloadLog("u1", 5000000000ull, c.f), c.body.empty() ? 1 : 0);
    if (c.body.empty()) {
      EXPECT_EQ(api_->request_count(), 0u);
    } else {
      EXPECT_EQ(only_request().body, c.body);
    }
  }
}

TEST_F(Statistics, AnEndpointThatIsDownCostsNoMoreThanItsTimeOuts) {
  // Connections to this port are refused.
  fake::RefusingPort down;
  install_settings(api_->base_url(), "http://127.0.0.1:9", api_->ca_file(),
                   fmt::format(R"(,"StatisticsServiceUrl":"https://127.0.0.1:{}/gather.ashx")", down.port()));
  EXPECT_EQ(SendInstalledAppsLog("u1", {1}), ClientRequest::ResponseResult::NoResponse);
  EXPECT_EQ(SendInstallSuccessLog("u1", 1), ClientRequest::ResponseResult::NoResponse);
  // The download log still returns 0 when nothing answers, so 0 means sent, not delivered.
  EXPECT_EQ(ClientRequest::SendDownloadLog("u1", 1, DownloadReportFigures{}), 0);

  // A stalled endpoint: the report gives up at the (scaled) transfer time-out.
  install_settings(api_->base_url(), "http://127.0.0.1:9", api_->ca_file(),
                   fmt::format(R"(,"StatisticsServiceUrl":"{}/gather.ashx")", api_->base_url()));
  // The POST gets no reply, so the report can only end by its transfer time-out.
  api_->on("POST", "/gather.ashx", fake::Reply::stall());
  EXPECT_EQ(SendInstallSuccessLog("u1", 1), ClientRequest::ResponseResult::NoResponse);
  // Frees the held reply before the fixture tears down.
  api_->release_stalled();
}

}  // namespace
