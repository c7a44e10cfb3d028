/*
 * Checks how package records are read from platform JSON, and how the package, version,
 * prerequisite, store, relay and time requests turn the fake platform's replies into results. The
 * parse helper passes a JSON text straight to ParsePackageRecord with a preset app id, so the
 * first tests need no network. The later tests script replies on the fixture's api_ before each
 * call. They then read back what the client returned, or how many requests it sent. Expected
 * torrent addresses are built under the package base that PlatformTest installs.
 */
#include "webapi/package_requests.h"

#include "platform_fixture.h"
#include "webapi/relay.h"

#include <gtest/gtest.h>

namespace {

using ClientRequest::ResponseResult;
using fake::Reply;

// appId is set before parsing because the expected torrent addresses embed it, as in
// /apps/523/7/torrent/a.torrent. The record is returned whether or not parsing succeeded; only a
// caller that passes ok learns the outcome.
PackageRecord parse(const std::string& json, std::uint64_t app = 523, bool* ok = nullptr) {
  rapidjson::Document doc;
  doc.Parse(json.c_str());
  PackageRecord task;
  task.appId = app;
  bool parsed = ParsePackageRecord(doc, task);
  if (ok) *ok = parsed;
  return task;
}

class PackageRequestsTest : public webapi_test::PlatformTest {
 protected:
  // Must equal the package base that PlatformTest::SetUp installs, because every expected torrent
  // address is built from it.
  const std::string packages_ = "http://127.0.0.1:9";
};

// One full record: shortName wins over projectName for the name, the torrent file name is joined
// to the package base, app id and package id, and setupExePath is put under projectName with its
// backslash turned into a slash.
TEST_F(PackageRequestsTest, PackageObjectToTask) {
  PackageRecord t = parse(R"({"packageId":7,"projectName":"Game","shortName":"Gäme","torrentUrl":"a.torrent",)"
                             R"("iconImage":"i","hPoster":"h","vposter":"v","setupExePath":"bin\\setup.exe",)"
                             R"("appVersion":"1.2","versionTime":1765700000123,"packageSizeMB":100,)"
                             R"("installSizeMB":110,"fromPackageId":6,"isSelfUpdate":1,"password":"pw","postfix":"p"})");
  EXPECT_EQ(t.packageId, 7);
  EXPECT_EQ(t.name, "Gäme");
  EXPECT_EQ(t.torrentUrl, packages_ + "/apps/523/7/torrent/a.torrent");
  EXPECT_EQ(t.downloadTorrentURL, t.torrentUrl);
  // Without p7zTorrentUrl the type stays 0 and the download address is the plain torrent one.
  EXPECT_EQ(t.type, 0);
  EXPECT_EQ(t.p7zTorrentUrl, "");
  EXPECT_EQ(t.iconUrl, "i");
  EXPECT_EQ(t.hCoverUrl, "h");
  EXPECT_EQ(t.vCoverUrl, "v");
  EXPECT_EQ(t.setupExePath, "Game/bin/setup.exe");
  EXPECT_EQ(t.version, "1.2");
  EXPECT_EQ(t.lastUpdatedTime, 1765700000123);
  // 100 MB packed and 110 MB installed is expected to reserve 125 MB, which is more than either
  // given size.
  EXPECT_EQ(t.installDiskSpaceMB, 125);
  EXPECT_EQ(t.fromPackageId, 0) << "no patch torrent, no base package";
  // isSelfUpdate 1 sets the flag and is also kept as autoUpdateBehavior 1.
  EXPECT_TRUE(t.isSelfUpdate);
  EXPECT_EQ(t.autoUpdateBehavior, 1);
  EXPECT_EQ(t.password, "pw");
  EXPECT_EQ(t.postfix, "p");
}

// The first two rows and the full record fit a reserve of the larger of installSizeMB and
// packageSizeMB plus a quarter, rounded down. 101 packed with 0 installed gives 126, while 200
// installed over 100 packed keeps 200.
TEST_F(PackageRequestsTest, PackageRulesTable) {
  struct row {
    const char* json;
    std::function<void(const PackageRecord&)> check;
  };
  // fromPackageId survives only next to a patchTorrentUrl, and a package id above the signed
  // 32-bit range reaches the address whole. isSelfUpdate 9 and -1 fall back to behavior 1, while 0
  // and 3 are kept. An empty setupExePath stays empty rather than becoming the bare project
  // folder.
  const row rows[] = {
      {R"({"packageSizeMB":100,"installSizeMB":200})", [](auto& t) { EXPECT_EQ(t.installDiskSpaceMB, 200); }},
      {R"({"packageSizeMB":101,"installSizeMB":0})", [](auto& t) { EXPECT_EQ(t.installDiskSpaceMB, 126); }},
      {R"({"packageId":7,"torrentUrl":"a","p7zTorrentUrl":"b"})",
       [&](auto& t) {
         // A p7zTorrentUrl switches the type to 5 and becomes the download address.
         EXPECT_EQ(t.type, 5);
         EXPECT_EQ(t.downloadTorrentURL, packages_ + "/apps/523/7/torrent/b");
       }},
      {R"({"packageId":7,"patchTorrentUrl":"p","fromPackageId":6})", [](auto& t) { EXPECT_EQ(t.fromPackageId, 6); }},
      {R"({"packageId":3000000000,"torrentUrl":"a"})",
       [&](auto& t) { EXPECT_EQ(t.torrentUrl, packages_ + "/apps/523/3000000000/torrent/a"); }},
      {R"({"isSelfUpdate":3})", [](auto& t) { EXPECT_FALSE(t.isSelfUpdate); EXPECT_EQ(t.autoUpdateBehavior, 3); }},
      {R"({"isSelfUpdate":9})", [](auto& t) { EXPECT_EQ(t.autoUpdateBehavior, 1); }},
      {R"({"isSelfUpdate":-1})", [](auto& t) { EXPECT_EQ(t.autoUpdateBehavior, 1); }},
      {R"({"isSelfUpdate":0})", [](auto& t) { EXPECT_FALSE(t.isSelfUpdate); EXPECT_EQ(t.autoUpdateBehavior, 0); }},
      {R"({"projectName":"G","setupExePath":""})", [](auto& t) { EXPECT_EQ(t.setupExePath, ""); }},
  };
  for (const auto& r : rows) {
    bool ok = false;
    // Every row must parse as well as pass its own check; the row's JSON labels a failure.
    PackageRecord t = parse(r.json, 523, &ok);
    EXPECT_TRUE(ok) << r.json;
    r.check(t);
  }
}

// Each refused record has a setupExePath or projectName that would reach outside the install
// folder: parent steps, a root or drive path, or a project name that is "..", holds a slash or is
// empty.
TEST_F(PackageRequestsTest, PathsOutsideTheInstallFolderAreRefused) {
  const char* refused[] = {
      R"({"projectName":"G","setupExePath":"..\\..\\x.exe"})", R"({"projectName":"G","setupExePath":"/bin/sh"})",
      R"({"projectName":"G","setupExePath":"C:\\Windows\\x.exe"})", R"({"projectName":"G","setupExePath":"a/../../x"})",
      R"({"projectName":"..","setupExePath":"x.exe"})", R"({"projectName":"a/b"})",
      R"({"projectName":"","setupExePath":"x.exe"})",
  };
  for (const char* json : refused) {
    // Starts true, so the check passes only when the parser itself reports the refusal.
    bool ok = true;
    parse(json, 523, &ok);
    EXPECT_FALSE(ok) << json;
  }
  bool ok = false;
  // ".." inside a segment name such as a..b is not a parent step, so this path is accepted and
  // converted like any other.
  EXPECT_EQ(parse(R"({"projectName":"G","setupExePath":"a..b\\x.exe"})", 523, &ok).setupExePath, "G/a..b/x.exe");
  EXPECT_TRUE(ok);
}

// Task requests return a shared record, or null for a failing code, a null result, an HTTP error
// page, or a record the parser refuses.
TEST_F(PackageRequestsTest, TaskRequestsGiveNullOnFailure) {
  api_->on("GET", "/Game/app", Reply::json(R"({"resultCode":1,"result":{"packageId":9,"torrentUrl":"t"}})"));
  // An app id above 2^32 must reach both the record and its torrent address without being
  // shortened.
  auto task = ClientRequest::RequestTaskInfo(4294967301ULL);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->appId, 4294967301ULL);
  EXPECT_EQ(task->downloadTorrentURL, packages_ + "/apps/4294967301/9/torrent/t");

  const Reply failures[] = {Reply::json(R"({"resultCode":0,"result":{}})"), Reply::json(R"({"resultCode":1,"result":null})"),
                            Reply::text("down", 503), Reply::json(R"({"resultCode":1,"result":{"projectName":".."}})")};
  for (const auto& reply : failures) {
    // Each pass scripts the next failure form for the same path before calling again.
    api_->on("GET", "/Game/AppByVersion", reply);
    EXPECT_EQ(ClientRequest::RequestTaskInfoByVersion(523, "1.0"), nullptr) << reply.body;
  }
}

// Versions come back last first, so C, listed third, is at index 0. Each entry's name comes from
// its own shortName, not from the list's outer name.
TEST_F(PackageRequestsTest, VersionListsAndHistory) {
  api_->on("GET", "/Game/GameVersionInfo",
           Reply::json(R"({"resultCode":1,"result":{"name":"N","icon":"I","versions":[)"
                       R"({"appVersion":"A","shortName":"a"},{"appVersion":"B"},{"appVersion":"C"}]}})"));
  auto all = ClientRequest::GetAppAllVersion(523);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]->version, "C");
  EXPECT_EQ(all[2]->version, "A");
  EXPECT_EQ(all[2]->name, "a");
  EXPECT_EQ(all[0]->name, "") << "the element's own short name wins, also when it is missing";

  api_->on("GET", "/Game/publishRecord", Reply::json(R"({"resultCode":1,"result":{"appVersion":"A"}})"));
  // A publishRecord result that is an object instead of an array yields an empty history.
  EXPECT_TRUE(ClientRequest::PublishRecord(523, "A").empty());
  api_->on("GET", "/Game/publishRecord",
           Reply::json(R"({"resultCode":1,"result":[{"appVersion":"B"},{"appVersion":"C"}]})"));
  // An array result keeps its order, so B stays first.
  auto history = ClientRequest::PublishRecord(523, "A");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]->version, "B");
}

TEST_F(PackageRequestsTest, PrerequisitesStoreAddressAndAppRecord) {
  // The duplicate id 5 keeps its first entry, and an entry without xeC_ID is filed under
  // 2147483647. xeC_GUID is split at commas, an empty one gives no GUIDs, and the size text "12"
  // is read as a number.
  api_->on("GET", "/Game/environments",
           Reply::json(R"({"resultCode":1,"resultList":[{"xeC_ID":5,"xeC_Name":"first","xeC_GUID":"a,b"},)"
                       R"({"xeC_ID":5,"xeC_Name":"second"},{"xeC_Name":"no id","xeC_GUID":"","xeC_Size":"12"}]})"));
  // The prefilled key 1 shows that the map is emptied: after the call only the two parsed ids
  // remain.
  std::map<std::uint64_t, std::shared_ptr<AppRedist>> redists{{1, nullptr}};
  EXPECT_EQ(ClientRequest::RequestEnvironmentByID(523, redists), ResponseResult::Success);
  ASSERT_EQ(redists.size(), 2u);
  EXPECT_EQ(redists[5]->name, "first");
  EXPECT_EQ(redists[5]->guids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(redists[2147483647]->name, "no id");
  EXPECT_TRUE(redists[2147483647]->guids.empty());
  EXPECT_EQ(redists[2147483647]->size, 12);

  struct row {
    const char* reply;
    const char* url;
  };
  // A string result is the URL and a number is turned into its text. A null result or a failing
  // code gives an empty URL.
  const row stores[] = {{R"({"resultCode":1,"result":"https://store/x"})", "https://store/x"},
                        {R"({"resultCode":1,"result":12})", "12"},
                        {R"({"resultCode":1,"result":null})", ""},
                        {R"({"resultCode":2,"result":"x"})", ""}};
  for (const auto& s : stores) {
    api_->on("GET", "/Box/BoxStoreUrl", Reply::json(s.reply));
    EXPECT_EQ(ClientRequest::RequestStoreUrl(523), s.url) << s.reply;
  }

  int parsed = 0;
  // Counts its calls, so the test can show that the parser runs only for the successful reply.
  auto parser = [&](const rapidjson::Value&) {
    ++parsed;
    return std::make_shared<AppInformation>();
  };
  api_->clear_requests();
  // Ids below 100000 are refused before any request is sent, so the fake records nothing.
  EXPECT_EQ(ClientRequest::RequestAppByID(99999, parser), nullptr);
  EXPECT_EQ(api_->request_count(), 0u) << "no request below the first app id";
  api_->on("GET", "/Game/app", Reply::json(R"({"resultCode":1,"result":{"gameId":100000}})"));
  EXPECT_NE(ClientRequest::RequestAppByID(100000, parser), nullptr);
  // The query must open with the caller's part in this order; the signed identification follows
  // it.
  EXPECT_EQ(api_->requests().at(0).query.rfind("appid=100000&langauge=2&versiontype=0&", 0), 0u);
  api_->on("GET", "/Game/app", Reply::json(R"({"resultCode":0,"result":{}})"));
  EXPECT_EQ(ClientRequest::RequestAppByID(100000, parser), nullptr);
  // The failing reply must not reach the parser, so only the successful one is counted.
  EXPECT_EQ(parsed, 1);
}

// ForwardApiRequest takes a text of the form /VERB/path?query and sends it to the platform. It
// hands back the reply text only when the reply uses the result/data form; in the other rows,
// including those where nothing is sent, it returns an empty text.
TEST_F(PackageRequestsTest, RelayTable) {
  api_->on("GET", "/Box/mygame", Reply::json(R"({"result":1,"data":{"x":1}})"));
  api_->on("GET", "/Box/TARGET/x", Reply::json(R"({"result":1,"data":2})"));
  api_->on("POST", "/x", Reply::json(R"({"result":1,"data":3})"));
  api_->on("GET", "/usual", Reply::json(R"({"resultCode":1,"result":{}})"));
  struct row {
    const char* text;
    const char* reply;
    std::size_t requests;
  };
  const row rows[] = {
      {"/GET/Box/mygame?x=1", R"({"result":1,"data":{"x":1}})", 1},
      {"/GET/Box/TARGET/x?a=GET/b", R"({"result":1,"data":2})", 1},  // only the verb segment goes
      {"/POST/x?a=1&b=2", R"({"result":1,"data":3})", 1},
      {"/GET/x/POST/y?a=1", "", 1},  // both verbs: a GET (of an unscripted path)
      {"/Box/mygame?x=1", "", 0},     // neither verb: nothing is sent
      {"/GET/Box/mygame", "", 0},     // no query: nothing to split
      {"/GET/usual?x=1", "", 1},      // the usual reply form is not relayed
  };
  for (const auto& r : rows) {
    api_->clear_requests();
    EXPECT_EQ(ForwardApiRequest(r.text), r.reply) << r.text;
    EXPECT_EQ(api_->request_count(), r.requests) << r.text;
  }
  api_->clear_requests();
  ForwardApiRequest("/GET/Box/TARGET/x?a=GET/b");
  // Only the leading /GET is taken off; the GET/ inside the query reaches the platform unchanged.
  EXPECT_EQ(api_->requests().at(0).target, "/Box/TARGET/x?a=GET/b");
  api_->clear_requests();
  ForwardApiRequest("/POST/x?a=1&b=2");
  // A POST carries its query text as the form body after data=, ampersands included.
  EXPECT_EQ(api_->requests().at(0).body, "data=a=1&b=2");
}

// A number is taken as it is and a text gives its leading integer, even beyond 32 bits. A real
// number, a failing code or an unreachable server gives 0.
TEST_F(PackageRequestsTest, ServerTime) {
  struct row {
    const char* reply;
    std::int64_t time;
  };
  const row rows[] = {{R"({"resultCode":1,"result":1765700000})", 1765700000},
                      {R"({"resultCode":1,"result":" -123x"})", -123},
                      {R"({"resultCode":1,"result":9000000000})", 9000000000},
                      {R"({"resultCode":1,"result":1.5})", 0},
                      {R"({"resultCode":0,"result":5})", 0}};
  for (const auto& r : rows) {
    api_->on("POST", "/Info/GetServerTimeStamp", Reply::json(r.reply));
    EXPECT_EQ(ClientRequest::GetServerUnixTime(), r.time) << r.reply;
  }
  fake::RefusingPort refusing;
  // Points the API base at a port that refuses connections and keeps the package base and CA file,
  // so the call fails while connecting.
  webapi_test::install_settings("https://localhost:" + std::to_string(refusing.port()), packages_, api_->ca_file());
  EXPECT_EQ(ClientRequest::GetServerUnixTime(), 0);
}

}  // namespace
