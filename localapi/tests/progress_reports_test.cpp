// GET "/remotestorageprogress" answers each app's last transfer report, and
// what a flood of posted reports can make the client core hold is bounded.

#include <gtest/gtest.h>

#include <algorithm>

#include "localapi/progress_reports.h"
#include "localapi/route_table.h"

namespace {

Trel::http_handler handler_of(const std::vector<localapi::route>& table, int method, const std::string& pattern) {
  auto it = std::find_if(table.begin(), table.end(), [&](auto& r) { return r.method == method && r.pattern == pattern; });
  return it == table.end() ? Trel::http_handler{} : it->handler;
}

TEST(ProgressReports, GetAnswersTheAppsLastReport) {
  Trel::bus::ravo_bus bus(1);
  auto table = localapi::build_route_table({bus, std::string(41, 'A'), std::string(41, 'B')});
  auto post = handler_of(table, Trel::http_post, "/remotestorageprogress");
  auto get = handler_of(table, Trel::http_get, "/remotestorageprogress");
  ASSERT_TRUE(post && get);
  const auto send = [&](const std::string& body) {
    Trel::http_request request;
    request.method = Trel::http_post;
    request.body = body;
    Trel::http_response out;
    post(request, out);
  };
  const auto ask = [&](const std::string& query) {
    Trel::http_request request;
    request.method = Trel::http_get;
    request.query = query;
    request.raw_query = query;
    Trel::http_response out;
    get(request, out);
    return out.body;
  };
  send(R"({"appId":7,"status":7})");
  send(R"({"appId":7,"status":8,"checksum":"AB"})");
  send(R"({"appId":9,"status":14})");
  EXPECT_EQ(ask("appId=7"), R"({"appId":7,"status":8,"checksum":"AB"})");
  EXPECT_EQ(ask("appId=9"), R"({"appId":9,"status":14})");
  EXPECT_EQ(ask("appId=8"), "");
  EXPECT_EQ(ask(""), "");
}

TEST(ProgressReports, KeepsAtMostTheNewestApps) {
  localapi::progress_reports reports;
  for (unsigned long long app = 1; app <= localapi::progress_reports::kMaxApps + 50; ++app) {
    reports.keep(app, std::string(1000, 'r'));
  }
  EXPECT_EQ(reports.last(1), "");
  EXPECT_EQ(reports.last(50), "");
  EXPECT_EQ(reports.last(51), std::string(1000, 'r'));
  reports.keep(51, "new");  // a known app keeps its place
  EXPECT_EQ(reports.last(51), "new");
}

}  // namespace
