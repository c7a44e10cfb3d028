// POST "/remotestorageprogress" takes only reports that carry a live ticket
// of their app's transfer run; GET answers each app's last report, and what
// a flood of posted reports can make the client core hold is bounded.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "localapi/progress_reports.h"
#include "localapi/route_table.h"
#include "tests/support/eventually.h"
#include "webapi/storage_tickets.h"

namespace {

// Finds a route's handler by method and exact pattern, and returns an empty handler when none
// matches; the ASSERT on post and get catches that case.
Trel::http_handler handler_of(const std::vector<localapi::route>& table, int method, const std::string& pattern) {
  auto it = std::find_if(table.begin(), table.end(), [&](auto& r) { return r.method == method && r.pattern == pattern; });
  return it == table.end() ? Trel::http_handler{} : it->handler;
}

TEST(ProgressReports, OnlyATicketedReportIsKeptAndForwarded) {
  Trel::bus::ravo_bus bus(1);
  std::mutex mutex;
  std::vector<std::string> forwarded;
  // Forwarded reports can arrive on another thread after the handler returns, so the subscriber
  // appends under a mutex and the test polls for them below.
  Trel::bus::subscribe<kRemoteStorageProgress>(bus, [&](unsigned long long app, std::string report) {
    std::lock_guard lock(mutex);
    forwarded.push_back(std::to_string(app) + " " + report);
  }, "test");
  auto table = localapi::build_route_table({bus, std::string(41, 'A'), std::string(41, 'B')});
  auto post = handler_of(table, Trel::http_post, "/remotestorageprogress");
  auto get = handler_of(table, Trel::http_get, "/remotestorageprogress");
  ASSERT_TRUE(post && get);
  // send and ask call the handlers directly with hand-built requests, with no socket involved, and
  // return only the status or the body.
  const auto send = [&](const std::string& body) {
    Trel::http_request request;
    request.method = Trel::http_post;
    request.body = body;
    Trel::http_response out;
    post(request, out);
    return out.status;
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
  auto& tickets = ClientRequest::StorageRunTickets::instance();
  // Tickets come from a shared instance. App 7 gets two because each accepted report uses one up.
  const std::string t7 = tickets.Issue(7), t7b = tickets.Issue(7), t9 = tickets.Issue(9);
  const auto with = [](const std::string& ticket, const std::string& rest) {
    return R"({"appId":)" + rest + R"(,"nonce":")" + ticket + "\"}";
  };
  // Forged and hostile reports: refused, kept nowhere, sent nowhere.
  const std::string refused[] = {
      R"({"appId":7,"status":8,"checksum":"FORGED"})",
      with(std::string(32, 'a'), R"(7,"status":8)"),
      with(t9, R"(7,"status":8)"),  // another app's ticket
      R"({"appId":7,"nonce":[")" + t7 + R"("]})",
      "[" + with(t7, "7") + "]",
      std::string(100000, '[') + std::string(100000, ']'),
      with(t7, "7,\"x\":\"" + std::string(1 << 20, 'x') + "\"").substr(0, 500000),
      "",
  };
  // Every refused body gets 403: no nonce, an unknown nonce, another app's ticket, a nonce given
  // as an array, a top-level array, deep nesting, a cut-off oversized body and an empty body.
  for (const auto& body : refused) EXPECT_EQ(send(body), 403) << body.substr(0, 80);

  EXPECT_EQ(send(with(t7, R"(7,"status":7)")), 200);
  // t7 was used up by the previous report, so the same ticket is refused the second time.
  EXPECT_EQ(send(with(t7, R"(7,"status":8,"checksum":"AB")")), 403);  // a ticket is good once
  EXPECT_EQ(send(with(t7b, R"(7,"status":8,"checksum":"AB")")), 200);
  EXPECT_EQ(send(with(t9, R"(9,"status":14)")), 200);
  // GET returns the last accepted report byte for byte. An app with no report, or an empty query,
  // gets an empty body.
  EXPECT_EQ(ask("appId=7"), R"({"appId":7,"status":8,"checksum":"AB"})");
  EXPECT_EQ(ask("appId=9"), R"({"appId":9,"status":14})");
  EXPECT_EQ(ask("appId=8"), "");
  EXPECT_EQ(ask(""), "");
  // Forwarding is asynchronous, so this waits up to 20 seconds for the three accepted reports.
  ASSERT_TRUE(test_support::within(std::chrono::seconds(20), [&] {
    std::lock_guard lock(mutex);
    return forwarded.size() >= 3;
  }));
  std::lock_guard lock(mutex);
  // Exactly the accepted reports are forwarded, in order, each prefixed with its app id; none of
  // the refused bodies appear.
  EXPECT_EQ(forwarded, (std::vector<std::string>{R"(7 {"appId":7,"status":7})",
                                                 R"(7 {"appId":7,"status":8,"checksum":"AB"})",
                                                 R"(9 {"appId":9,"status":14})"}));
}

TEST(ProgressReports, KeepsAtMostTheNewestApps) {
  localapi::progress_reports reports;
  // Keeps kMaxApps + 50 distinct apps, so the first 50 (apps 1 to 50) are dropped and app 51
  // becomes the oldest one kept.
  for (unsigned long long app = 1; app <= localapi::progress_reports::kMaxApps + 50; ++app) {
    reports.keep(app, std::string(1000, 'r'));
  }
  EXPECT_EQ(reports.last(1), "");
  EXPECT_EQ(reports.last(50), "");
  EXPECT_EQ(reports.last(51), std::string(1000, 'r'));
  // Updating an app that is already kept replaces its report without dropping another app.
  reports.keep(51, "new");  // a known app keeps its place
  EXPECT_EQ(reports.last(51), "new");
}

}  // namespace
