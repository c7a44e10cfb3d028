// Download servers: the download-control reply, the server sets and the
// seed addresses a task gets, recorded on the fake kit.

#include "download/bit_torrent_downloader.h"
#include "download/download_nodes.h"
#include "download/fake_kit.h"
#include "webapi/tests/platform_fixture.h"

#include <gtest/gtest.h>

namespace {

// Checks how a download-control reply becomes server lists and seed addresses, and how those reach
// a running torrent download. Parse turns literal text into a rapidjson document without checking
// its parse errors, so bad text reaches ParseDownloadControl as it is. ParseDownloadControl fills
// a DownloadNodes, and its getters turn the stored maps into address sets. SeedUrl builds one task
// address from a server base and a SeedTarget. AddSources hands trackers and seed addresses to the
// download a BitTorrentDownLoader started, which the tests read back from the kit installed in the
// fixture.
rapidjson::Document Parse(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.c_str(), text.size());
  return d;
}

TEST(DownloadNodes, ParseReplacesListsAndKeepsUpdateServers) {
  DownloadNodes nodes;
  auto first = Parse(R"({"downloadSpeed":{"maxDownloadSpeed":2048,"isExtension":true},"downloadSource":{
      "trackers":["http://t1/announce","udp://t2:80", 5, "javascript:x"],
      "http_servers":[{"name":"a","urls":["http://s1/","http://s2"]},{"name":"b","urls":["http://s1/"]},
                      {"name":"a","urls":["http://ignored/"]}],
      "temp_http_servers":[{"appId":123,"urls":["http://temp/"]},{"appId":"124","urls":["http://t124/"]}],
      "update_http_servers":[{"name":"u","urls":["http://up1/"]}]}})");
  // The first reply tests every filter at once: the number 5 and the javascript: tracker are
  // dropped, leaving two trackers, and the second "a" entry is ignored, so "a" keeps its first
  // list.
  EXPECT_TRUE(ParseDownloadControl(nodes, first));
  EXPECT_EQ(nodes.maxDownloadSpeed, 2048);
  EXPECT_EQ(nodes.trackers, (std::vector<std::string>{"http://t1/announce", "udp://t2:80"}));
  EXPECT_EQ(nodes.http_servers.at("a"), (std::vector<std::string>{"http://s1/", "http://s2"}));
  // Two entries with one address give one seed.
  EXPECT_EQ(nodes.GetServerSet(), (std::set<std::string>{"http://s1/", "http://s2"}));
  // Temp servers are keyed by appId: the number 123 and the string "124" both become keys, and an
  // unknown id such as 9 gives an empty set.
  EXPECT_EQ(nodes.GetTempServers(123), std::set<std::string>{"http://temp/"});
  EXPECT_EQ(nodes.GetTempServers(124), std::set<std::string>{"http://t124/"});
  EXPECT_TRUE(nodes.GetTempServers(9).empty());
  EXPECT_EQ(nodes.GetUpdateServers(), std::set<std::string>{"http://up1/"});

  // A second reply: http lists replaced, the update name keeps its first list.
  auto second = Parse(R"({"downloadSource":{"http_servers":[{"name":"c","urls":["http://s3/"]}],
      "update_http_servers":[{"name":"u","urls":["http://up2/"]},{"name":"v","urls":["http://up3/"]}]}})");
  EXPECT_TRUE(ParseDownloadControl(nodes, second));
  // Each reply replaces the speed, trackers and temp servers. When the second reply lacks them
  // they fall to 0 and empty rather than keeping the first reply's values.
  EXPECT_EQ(nodes.maxDownloadSpeed, 0);
  EXPECT_TRUE(nodes.trackers.empty());
  EXPECT_EQ(nodes.GetServerSet(), std::set<std::string>{"http://s3/"});
  EXPECT_TRUE(nodes.temp_http_servers.empty());
  EXPECT_EQ(nodes.GetUpdateServers(), (std::set<std::string>{"http://up1/", "http://up3/"}));

  // A success without sources empties the lists and reports failure.
  EXPECT_FALSE(ParseDownloadControl(nodes, Parse(R"({"downloadSpeed":{}})")));
  // The two update names u and v survive the failed reply, so a failure empties only the lists a
  // reply replaces.
  EXPECT_TRUE(nodes.GetServerSet().empty());
  EXPECT_EQ(nodes.GetUpdateServers().size(), 2u);
}

TEST(DownloadNodes, UpdateServersFallBackToTheServerSet) {
  DownloadNodes nodes;
  nodes.http_servers["a"] = {"http://s/"};
  // With no update servers listed, the update set is the ordinary server set.
  EXPECT_EQ(nodes.GetUpdateServers(), std::set<std::string>{"http://s/"});
}

// Replies from outside: huge, deeply nested, of the wrong kinds. Nothing
// crashes, lists stay bounded, bad addresses are dropped.
TEST(DownloadNodes, HostileRepliesAreBounded) {
  // Builds 5000 entries of 100 addresses each, far past the caps; the loop below checks that the
  // stored map and lists stay within kMaxServerEntries, kMaxUrlsPerEntry and kMaxUrlLength.
  std::string many = R"({"downloadSource":{"http_servers":[)";
  for (int i = 0; i < 5000; ++i) {
    if (i) many += ",";
    many += R"({"name":"n)" + std::to_string(i) + R"(","urls":[)";
    for (int j = 0; j < 100; ++j) many += std::string(j ? "," : "") + "\"http://h" + std::to_string(j) + "/\"";
    many += "]}";
  }
  many += "]}}";
  struct Case {
    std::string name, json;
    bool listed;
  } cases[] = {
      {"many", many, true},
      {"long url", R"({"downloadSource":{"http_servers":[{"name":"a","urls":["http://)" + std::string(100000, 'h') +
                       R"(/"]}]}})", true},
      {"bad schemes", R"({"downloadSource":{"http_servers":[{"name":"a","urls":["file:///etc/","http://a b/","",
                          "http://ok/"]}]}})", true},
      {"wrong kinds", R"({"downloadSpeed":[],"downloadSource":{"http_servers":{"name":"a"},"trackers":"x",
                          "temp_http_servers":[1,2,[]]}})", false},
      {"not an object", R"([1,2,3])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadNodes nodes;
    auto doc = Parse(c.json);
    // listed is the expected result: the wrong-kinds and non-object replies report failure, yet
    // the bounds below are still checked for them.
    EXPECT_EQ(ParseDownloadControl(nodes, doc), c.listed);
    EXPECT_LE(nodes.http_servers.size(), kMaxServerEntries);
    for (const auto& [name, urls] : nodes.http_servers) {
      EXPECT_LE(urls.size(), kMaxUrlsPerEntry);
      for (const auto& u : urls) {
        EXPECT_LE(u.size(), kMaxUrlLength);
        EXPECT_TRUE(u.starts_with("http://"));
        EXPECT_EQ(u.find(' '), std::string::npos);
      }
    }
  }
}

// Type 5 without an installer gives 7zip, a postfix gives unpackaged_x64, type 4 with a
// fromPackageId gives patch, and type 2 gives an empty string. A trailing "/" on the base is not
// doubled, but a "//" already in the base stays.
TEST(DownloadNodes, SeedAddressTable) {
  struct Case {
    std::string base;
    std::int32_t type;
    std::int64_t from;
    std::string postfix, setup, expected;
  } cases[] = {
      {"http://s/", 5, 0, "", "", "http://s/apps/123/456/7zip/"},
      {"http://s", 5, 0, "", "", "http://s/apps/123/456/7zip/"},
      {"http://s/base//", 0, 0, "", "", "http://s/base//apps/123/456/unpackaged/"},  // one "/" only
      {"http://s", 0, 0, "x64", "", "http://s/apps/123/456/unpackaged_x64/"},
      {"http://s", 1, 0, "", "", "http://s/apps/123/456/unpackaged/"},
      {"http://s", 6, 0, "", "", "http://s/apps/123/456/unpackaged/"},
      {"http://s", 4, 0, "", "", "http://s/apps/123/456/unpackaged/"},
      {"http://s", 4, 77, "", "", "http://s/apps/123/456/patch/"},
      {"http://s/inst/", 5, 0, "", "Game/setup.exe", "http://s/inst/"},  // installer: the base as it is
      {"http://s", 2, 0, "", "", ""},
  };
  for (const auto& c : cases) {
    SeedTarget t;
    t.appId = 123;
    t.packageId = 456;
    t.type = c.type;
    t.fromPackageId = c.from;
    t.postfix = c.postfix;
    t.setupExePath = c.setup;
    EXPECT_EQ(SeedUrl(c.base, t), c.expected) << c.base << " type " << c.type;
  }
  // Both ids must come out as full decimal integers, digit for digit.
  SeedTarget big;
  big.appId = 18446744073709551615ull;
  big.packageId = 9007199254740993;
  big.type = 5;
  EXPECT_EQ(SeedUrl("http://s", big), "http://s/apps/18446744073709551615/9007199254740993/7zip/");
}

// SetUp installs the kit in place of the previous one and registers a one-file torrent at
// /t.torrent for the loader to open. TearDown releases the download before putting the previous
// kit back, so the kit is still installed while the loader lets go of its handle.
class AddSourcesTest : public testing::Test {
 protected:
  void SetUp() override {
    kit = std::make_shared<bt::FakeKit>();
    previous = bt::install_kit(kit);
    kit->AddTorrent("/t.torrent", {.name = "g", .totalSize = 1, .pieceCount = 1, .files = {{"g/a", 1}}});
    dl.sourcePath = "/t.torrent";
    nodes.trackers = {"http://tr/announce"};
    nodes.temp_http_servers[123] = {"http://temp/"};
    target.appId = 123;
    target.packageId = 456;
    target.type = 5;
    target.seedServers = {"http://a/", "http://b"};
  }
  void TearDown() override {
    dl.SetTiming({std::chrono::milliseconds(1), 1});
    dl.Release(0);
    bt::install_kit(previous);
  }
  std::shared_ptr<bt::FakeKit> kit;
  std::shared_ptr<bt::Kit> previous;
  BitTorrentDownLoader dl;
  DownloadNodes nodes;
  SeedTarget target;
};

TEST_F(AddSourcesTest, TrackersThenTaskSeedsThenTempSeedsOnceEach) {
  AddSources(nodes, dl, target);  // no download yet: nothing happens
  EXPECT_EQ(kit->createCalls, 0);
  // Start opens /t.torrent through the installed kit.
  ASSERT_TRUE(dl.Start("/save", "", ""));
  for (int i = 0; i < 3; ++i) AddSources(nodes, dl, target);  // the worker repeats it
  auto& d = kit->At(dl.GetHandle());
  // After three calls there is still one tracker and there are three addresses. Each source is
  // added once per download, in the order trackers, task seed servers, then temp servers for appId
  // 123.
  EXPECT_EQ(d.trackers, std::vector<std::string>{"http://tr/announce"});
  EXPECT_EQ(d.httpSources, (std::vector<std::string>{"http://a/apps/123/456/7zip/", "http://b/apps/123/456/7zip/",
                                                      "http://temp/apps/123/456/7zip/"}));
  // After a release and a new start the sources are added again. With an installer path they are
  // the seed bases as they are, without the temp server: two entries, not three.
  target.setupExePath = "G/setup.exe";
  dl.Release(0);
  ASSERT_TRUE(dl.Start("/save", "", ""));
  AddSources(nodes, dl, target);
  EXPECT_EQ(kit->At(dl.GetHandle()).httpSources, (std::vector<std::string>{"http://a/", "http://b"}));
}

class DownloadControlTest : public webapi_test::PlatformTest {};

// The reply's result object goes through the same parse. The request carries appId as decimal text
// and a non-empty sign.
TEST_F(DownloadControlTest, SignedRequestFillsNodesAndFailureKeepsThem) {
  api_->on("GET", "/InfoBox/downloadcontrol",
           fake::Reply::json(R"({"resultCode":1,"result":{"downloadSpeed":{"maxDownloadSpeed":100},)"
                             R"("downloadSource":{"http_servers":[{"name":"a","urls":["http://s/"]}]}}})"));
  DownloadNodes nodes;
  EXPECT_TRUE(RequestDownloadServersEx(nodes, 10000095));
  EXPECT_EQ(nodes.maxDownloadSpeed, 100);
  auto seen = only_request();
  EXPECT_EQ(seen.param("appId"), "10000095");
  EXPECT_FALSE(seen.param("sign").empty());

  // resultCode 0 reports failure and leaves the nodes from the earlier success as they were.
  api_->on("GET", "/InfoBox/downloadcontrol", fake::Reply::json(R"({"resultCode":0,"result":{}})"));
  EXPECT_FALSE(RequestDownloadServersEx(nodes, 1));
  EXPECT_EQ(nodes.GetServerSet(), std::set<std::string>{"http://s/"});
}

}  // namespace
