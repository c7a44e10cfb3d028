#pragma once
// A fake platform on loopback with the client's deployment pointed at it:
// HTTPS for the API (trusted through "CaBundle"), plain HTTP for packages,
// test keys, and a small time scale so that time-outs come quickly.

#include "foundation/deployment.h"
#include "tests/fake_platform/fake_platform.h"
#include "tests/support/temp_folder.h"
#include "webapi/service_settings.h"
#include "webapi/signing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

// The game library's app record as far as these tests need it.
class AppInformation {
 public:
  std::uint64_t gameId = 0;
};

namespace webapi_test {

inline fake::SigningKeys test_keys() {
  fake::SigningKeys k;
  k.system_token = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c";
  k.cipher_key = "Tk3y-Des";
  k.cipher_iv = "1v-T3st!";
  return k;
}

// 6 s connect and 10 s transfer time-outs become 300 ms and 500 ms.
inline constexpr double kTimeScale = 0.05;

// Text against a pattern where "{digits}" stands for one or more decimal
// digits and "{hex80}" for 80 upper-case hexadecimal digits; every other
// character stands for itself.
inline bool like(std::string_view text, std::string_view pattern) {
  while (!pattern.empty()) {
    if (pattern.substr(0, 8) == "{digits}") {
      std::size_t n = 0;
      while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
      if (n == 0) return false;
      text.remove_prefix(n);
      pattern.remove_prefix(8);
    } else if (pattern.substr(0, 7) == "{hex80}") {
      if (text.size() < 80) return false;
      for (std::size_t i = 0; i < 80; ++i)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'F'))) return false;
      text.remove_prefix(80);
      pattern.remove_prefix(7);
    } else {
      if (text.empty() || text.front() != pattern.front()) return false;
      text.remove_prefix(1);
      pattern.remove_prefix(1);
    }
  }
  return text.empty();
}

inline void install_settings(const std::string& api_base, const std::string& package_base,
                             const std::filesystem::path& ca_file, const std::string& extra = {},
                             double time_scale = kTimeScale) {
  auto k = test_keys();
  Trel::deployment::install(Trel::deployment::from_json(fmt::format(
      R"({{"ApiBaseUrl":"{0}/","ApiRelayBaseUrl":"{0}","InfoServiceUrl":"{0}","AccountServiceUrl":"{0}",)"
      R"("PackageDownloadUrl":"{1}","CaBundle":"{2}","TimeScale":{3},)"
      R"("SystemToken":"{4}","RequestCipherKey":"{5}","RequestCipherIv":"{6}"{7}}})",
      api_base, package_base, ca_file.string(), time_scale, k.system_token, k.cipher_key, k.cipher_iv, extra)));
}

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Options options;
    options.folder = folder_ / "api";
    options.keys = test_keys();
    api_ = std::make_unique<fake::FakePlatform>(options);
    install_settings(api_->base_url(), "http://127.0.0.1:9", api_->ca_file());
    ClientRequest::SetApiBaseUrl("");
    ClientRequest::ClearCurrentSession();
    ClientRequest::SetCurrentRegion(2);
  }
  void TearDown() override { api_.reset(); }

  // The one request the fake saw.
  fake::Request only_request() {
    auto seen = api_->requests();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? fake::Request{} : seen.front();
  }

  test_support::temp_folder temp_;
  const std::filesystem::path folder_ = temp_.path();
  std::unique_ptr<fake::FakePlatform> api_;
};

}  // namespace webapi_test
