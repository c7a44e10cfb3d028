#pragma once
// The built Ravo under test for the download and install end-to-end tests:
// a throw-away home, the fake platform (account, package records through
// AppReply, download control naming the second fake as HTTP seed), the fake
// UI listener, start (after a wrapper program when given), log-in and kill.

#include "download/tests/peers.h"
#include "foundation/deployment.h"
#include "platform/process.h"
#include "tests/support/client_home.h"
#include "tests/support/read_file.h"
#include "tests/support/eventually.h"
#include "tests/fake_platform/fake_platform.h"
#include "tests/fake_ui/fake_ui.h"
#include "webapi/net_visit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ravo_session {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::uint64_t kRavoId = 4294967301ULL;
// A tenth of every interval: the worker ticks ten times a second.
inline constexpr double kTimeScale = 0.1;

using test_support::slurp;

using test_support::within;

inline rapidjson::Document Parse(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  return doc;
}

class RavoSession : public ::testing::Test {
 protected:
  // The platform's "Game/app" reply for the app id text of the query.
  virtual fake::Reply AppReply(const std::string& id) = 0;

  void SetUp() override {
    root_ = dltest::MakeTempDir("session");
    fs::create_directories(root_ / "library");
    test_support::point_home_into(root_);
    test_support::place_program(RAVO_PROGRAM, root_ / "client");

    fake::Options options;
    options.folder = root_ / "api";
    api_ = std::make_unique<fake::FakePlatform>(options);
    options.https = false;
    options.folder = root_ / "files";
    files_ = std::make_unique<fake::FakePlatform>(options);
    api_->on("POST", "/Account/token",
             fake::Reply::json(fmt::format(R"({{"resultCode":1,"result":{{"token":"tok","ravoId":{},"nick":"N",)"
                                           R"("avatar":"","userId":"u1","isdev":0}}}})",
                                           kRavoId)));
    api_->on("GET", "/api/MemberAPI/MemberInfo",
             fake::Reply::json(R"({"resultCode":1,"data":{"memberstate":0,"expirestime":0}})"));
    api_->on("GET", "/Game/app", [this](const fake::Request& r) { return AppReply(r.param("appid")); });
    api_->on("GET", "/InfoBox/downloadcontrol", [this](const fake::Request&) {
      return fake::Reply::json(fmt::format(
          R"({{"resultCode":1,"result":{{"downloadSpeed":{{"maxDownloadSpeed":{}}},)"
          R"("downloadSource":{{"trackers":[],"http_servers":[{{"name":"main","urls":["{}/"]}}]}}}}}})",
          maxSpeedKB_.load(), seedBase_.empty() ? files_->base_url() : seedBase_));
    });
  }

  void TearDown() override {
    Kill();
    api_.reset();
    files_.reset();
    if (!HasFailure() && !root_.empty()) fs::remove_all(root_);
  }

  fs::path Library() const { return root_ / "library"; }

  // Starts Ravo (after `wrapper`, when given) with `extra` deployment keys,
  // registers the fake UI, adds the library and logs in.
  void Start(const std::string& extra = "", std::vector<std::string> wrapper = {}) {
    port_ = dltest::FreePort();
    std::ofstream(root_ / "ravo.json") << fmt::format(
        R"({{"LogToStderr":true,"LocalApiPort":{},"TimeScale":{},"ApiBaseUrl":"{}/","FallbackApiBaseUrl":"{}/",)"
        R"("MemberServiceUrl":"{}","PackageDownloadUrl":"{}","CaBundle":"{}"{}}})",
        port_, kTimeScale, api_->base_url(), api_->base_url(), api_->base_url(), files_->base_url(),
        api_->ca_file().string(), extra);
    wrapper.push_back((root_ / "client/Ravo").string());
    const auto run = test_support::start_logged(wrapper, root_ / "ravo.err");
    exit_ = run.ended;
    ASSERT_GT(run.pid, 0);
    pid_ = run.pid;
    // Up once the task handlers answer (before, the route says "not available yet").
    ASSERT_TRUE(within(20s, [&] {
      const std::string tasks = Get("/tasks");
      return tasks.starts_with("{") && tasks.find("not available yet") == std::string::npos;
    })) << Log();
    Post("/listener", R"({"url":"http://127.0.0.1","port":)" + std::to_string(ui_.port()) + "}");
    Post("/applibs", fmt::format(R"({{"path":"{}"}})", Library().string()));
    ASSERT_NE(Post("/login", R"({"username":"u","password":"p","otp":"","isRememberMe":false,"isAutoLogin":false})")
                  .find("\"resultCode\":1"),
              std::string::npos)
        << Log();
  }

  void Kill() {
    if (pid_ > 0 && exit_.valid() && exit_.wait_for(0s) != std::future_status::ready) {
      ::kill(pid_, SIGKILL);
      exit_.wait_for(10s);
    }
    pid_ = -1;
  }

  std::string Log() const { return slurp(root_ / "ravo.err"); }
  std::string Url(const std::string& route) const { return fmt::format("http://127.0.0.1:{}{}", port_, route); }
  std::string Get(const std::string& route) { return NetVisit().get(Url(route), ""); }
  std::string Post(const std::string& route, const std::string& body) { return NetVisit().post(Url(route), body); }
  // Replies end with a line feed; codes are compared without it.
  static std::string Line(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  std::string Task(std::uint64_t appId, const std::string& library) {
    return Line(Post("/task", fmt::format(R"({{"appId":{},"libraryFolder":"{}","version":""}})", appId, library)));
  }

  fs::path root_;
  int port_ = 0;
  int pid_ = -1;
  std::shared_future<int> exit_;
  std::unique_ptr<fake::FakePlatform> api_, files_;
  testing_fakes::fake_ui ui_;
  std::atomic<int> maxSpeedKB_{0};
  // The HTTP seed the download control names (set before Start); the fake's
  // own file server when empty.
  std::string seedBase_;
};

}  // namespace ravo_session
