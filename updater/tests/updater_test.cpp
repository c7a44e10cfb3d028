/*
 * Tests the reply reader and the Updater without network or child processes. The reply cases feed
 * texts straight to ReadPatchReply; the Updater fixture fills an UpdaterEnvironment with lambdas
 * that record each query, download start, install and relaunch, hands out a FakeDownload whose
 * percent and state the test sets, and logs every view call in a RecordingView. UpdaterApp::Run
 * blocks, so tests that act mid-run start it with std::async and poll the view's log for the
 * expected call.
 */
#include "updater/patch_information.h"
#include "updater/updater_app.h"

#include "foundation/deployment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace updater;

namespace {

// The incremental entry is spliced in raw, so a caller can pass a non-object such as "[]"; the
// notes carry blanks on both sides to show trimming, and an internation entry is always present
// for the region 2 case.
std::string Reply(const std::string& version, int type, const std::string& incremental,
                  const std::string& mainland = R"({"downloadURL":"http://h/pkg/main.zip","checksum":"abc"})") {
  return R"({"resultCode":1,"result":{"version":")" + version + R"(","version_type":)" + std::to_string(type) +
         R"(,"whatisnew":" notes ","incremental":)" + incremental + R"(,"mainland":)" + mainland +
         R"(,"internation":{"downloadURL":"http://h/intl.zip","checksum":"def"}}})";
}

// The expected url and checksum follow one rule: the incremental entry wins only with both fields
// non-empty, else the region's entry is used, and when either entry is missing or not an object
// nothing is valid.
TEST(PatchReply, Table) {
  const std::string empty_inc = R"({"downloadURL":"","checksum":""})";
  struct Case {
    const char* name;
    std::string reply;
    int region;
    int code;
    bool valid;
    std::string url, checksum;
  } cases[] = {
      {"region entry, checksum upper-cased", Reply("3.6.7.0", 1, empty_inc), 1, 1, true, "http://h/pkg/main.zip", "ABC"},
      {"complete incremental wins", Reply("3.6.7.0", 1, R"({"downloadURL":"http://h/inc.zip","checksum":"f0"})"), 1, 1,
       true, "http://h/inc.zip", "F0"},
      {"incremental without checksum", Reply("3.6.7.0", 1, R"({"downloadURL":"http://h/inc.zip","checksum":""})"), 1,
       1, true, "http://h/pkg/main.zip", "ABC"},
      {"no incremental", R"({"resultCode":1,"result":{"version":"1","mainland":{"downloadURL":"u","checksum":"c"}}})",
       1, 1, false, "", ""},
      {"incremental not an object", Reply("3.6.7.0", 1, "[]"), 1, 1, false, "", ""},
      {"region 2 is internation", Reply("3.6.7.0", 1, empty_inc), 2, 1, true, "http://h/intl.zip", "DEF"},
      {"region without its entry", Reply("3.6.7.0", 1, empty_inc), 3, 1, false, "", ""},
      {"code as text", R"({"resultCode":"1","result":{}})", 1, 1, false, "", ""},
      {"result a text", R"({"resultCode":1,"result":"3.6.7.0"})", 1, 1, false, "", ""},
      {"result an array", R"({"resultCode":1,"result":[{"version":"9"}]})", 1, 1, false, "", ""},
      {"failure code", R"({"resultCode":5,"result":{}})", 1, 5, false, "", ""},
      {"no resultCode", R"({"result":{}})", 1, kUnreadableReply, false, "", ""},
      {"not JSON", "<html>", 1, kUnreadableReply, false, "", ""},
      {"empty object", "{}", 1, kUnreadableReply, false, "", ""},
      {"array", "[1]", 1, kUnreadableReply, false, "", ""},
      {"nested without end", std::string(100000, '[') + std::string(100000, ']'), 1, kUnreadableReply, false, "", ""},
      {"empty", "", 1, kNoReply, false, "", ""},
  };
  // A fresh record per case, so a case that fills nothing is compared against the defaults.
  for (const auto& c : cases) {
    PatchInformation p;
    EXPECT_EQ(ReadPatchReply(c.reply, c.region, p), c.code) << c.name;
    EXPECT_EQ(p.valid, c.valid) << c.name;
    EXPECT_EQ(p.downloadURL, c.url) << c.name;
    EXPECT_EQ(p.checksum, c.checksum) << c.name;
  }
  // Field coercions: the number 12 becomes the text "12", "1x" is read by its leading digits as 1,
  // and the notes lose their outer blanks.
  PatchInformation p;
  ReadPatchReply(R"({"resultCode":1,"result":{"version":12,"version_type":"1x","whatisnew":" a b "}})", 1, p);
  EXPECT_EQ(p.version, "12");
  EXPECT_EQ(p.versionType, 1);
  EXPECT_EQ(p.whatisnew, "a b");
}

// What the service may send beyond strict JSON is read as it always was:
// comments, trailing commas, text after the reply, a byte order mark, raw
// control characters in texts, a name given twice (the last counts), whole
// numbers written with a point; values deeper than 16 levels make it unreadable.
TEST(PatchReply, LenientFormsReadAsBefore) {
  // Builds a reply whose inner value sits at depth levels, the root counting as 1. For levels = 3
  // the loop makes open {"a":{"a": and close }}; dropping five and one leading characters gives
  // {"resultCode":1,"deep":{"a":1}}, with 1 at depth 3. levels must be at least 2.
  const auto nested = [](int levels, const std::string& inner) {
    std::string open, close;
    for (int i = 1; i < levels; ++i) open += "{\"a\":", close += "}";
    return R"({"resultCode":1,"deep":)" + open.substr(5) + inner + close.substr(1) + "}";
  };
  struct Case {
    const char* name;
    std::string reply;
    int code;
    std::string version, whatisnew;
  } cases[] = {
      {"comments", "// reply\n{\"resultCode\":1,/* the result */\"result\":{\"version\":\"2\"}}", 1, "2", ""},
      {"a quote inside a comment", "/* \" */{\"resultCode\":1,\"result\":{\"version\":\"2\"}} // \"", 1, "2", ""},
      {"trailing commas", R"({"resultCode":1,"result":{"version":"2",},})", 1, "2", ""},
      {"text after the reply", R"({"resultCode":3} <html>)", 3, "", ""},
      {"byte order mark", "\xEF\xBB\xBF{\"resultCode\":4}", 4, "", ""},
      {"raw line breaks and tabs in a text", "{\"resultCode\":1,\"result\":{\"whatisnew\":\"a\n\tb\"}}", 1, "", "a\n\tb"},
      {"a name twice", R"({"resultCode":2,"resultCode":1,"result":{"version":"a"},"result":{"version":"b"}})", 1, "b", ""},
      {"whole numbers with a point", R"({"resultCode":1.0,"result":{"version":3.0,"whatisnew":2.5}})", 1, "3", ""},
      {"16 levels", nested(16, "1"), 1, "", ""},
      {"17 levels", nested(17, "1"), kUnreadableReply, "", ""},
      {"an empty object on the 16th level", nested(16, "{}"), 1, "", ""},
      {"a bad escape", R"({"resultCode":1,"result":{"version":"\x"}})", kUnreadableReply, "", ""},
  };
  // Every case reads region 1; version and whatisnew stay empty whenever fill never runs, as for a
  // code other than 1 or an unreadable reply.
  for (const auto& c : cases) {
    PatchInformation p;
    EXPECT_EQ(ReadPatchReply(c.reply, 1, p), c.code) << c.name << ": " << c.reply;
    EXPECT_EQ(p.version, c.version) << c.name;
    EXPECT_EQ(p.whatisnew, c.whatisnew) << c.name;
  }
}

// Codes match without letter case and an unknown first argument gives 0, while RegionKey sends
// both 0 and 5 to mainland, so "KR" reads the mainland entry.
TEST(PatchReply, Regions) {
  EXPECT_EQ(RegionFromArguments({"Updater"}), 1);
  EXPECT_EQ(RegionFromArguments({"Updater", "tw"}), 3);
  EXPECT_EQ(RegionFromArguments({"Updater", "Kr"}), 5);
  EXPECT_EQ(RegionFromArguments({"Updater", "/opt/ravo/"}), 0);
  EXPECT_STREQ(RegionKey(0), "mainland");
  EXPECT_STREQ(RegionKey(5), "mainland");
  EXPECT_STREQ(RegionKey(4), "english");
}

// A download the test drives.
struct FakeDownload : IPackageDownload {
  // Atomic because the test thread sets them while the running updater reads them on another
  // thread.
  std::atomic<double> percent{0};
  std::atomic<State> state{State::running};
  // Shared with the test: the updater destroys its download when it ends.
  std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> resumes = std::make_shared<std::atomic<int>>(0);
  double PercentDone() const override { return percent; }
  State GetState() const override { return state; }
  void Stop() override { ++*stops; }
  void Resume() override { ++*resumes; }
  std::string FilePath() const override { return path; }
  // Set by the fixture's startDownload from the folder and the address's last path segment.
  std::string path;
};

// Calls arrive from the updater's side while the test polls Saw and Count, hence the mutex;
// version_shown is a one-shot promise, so a second SetVersion on one view would throw.
struct RecordingView : IUpdaterView {
  std::mutex m;
  std::vector<std::string> calls;
  std::promise<void> version_shown;
  // Returned by ConfirmClose: true ends the update, false resumes it.
  bool answer = true;
  void Add(std::string s) {
    std::lock_guard l(m);
    calls.push_back(std::move(s));
  }
  void SetVersion(const std::string& t) override {
    Add("version " + t);
    version_shown.set_value();
  }
  void SetPercent(int, const std::string& t) override { Add("percent " + t); }
  // Recorded caption first, then question, the order the close test looks for.
  bool ConfirmClose(const std::string& q, const std::string& c) override {
    Add("ask " + c + " " + q);
    return answer;
  }
  void Close() override { Add("close"); }
  bool Saw(const std::string& s) {
    std::lock_guard l(m);
    return std::find(calls.begin(), calls.end(), s) != calls.end();
  }
  long Count(const std::string& s) {
    std::lock_guard l(m);
    return std::count(calls.begin(), calls.end(), s);
  }
};

class Updater : public ::testing::Test {
 public:
  // Each test gets a deployment with TimeScale 0.01 and a fresh tree: a client folder with the
  // core and its version file, and an empty cache.
  void SetUp() override {
    Trel::deployment::install(Trel::deployment::from_json(R"({"TimeScale":0.01})"));
    // Named by process id so concurrent test processes keep apart; remove_all first clears what a
    // crashed run left behind.
    root_ = fs::temp_directory_path() / ("ravo-updater-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "client");
    fs::create_directories(root_ / "cache");
    std::ofstream(root_ / "client/Ravo") << "core";
    std::ofstream(root_ / "client/Ravo.version") << "3.6.6.1\n";
    // The trailing slashes matter: folders are joined to names by plain concatenation, as
    // startDownload does below.
    env_.clientFolder = (root_ / "client").string() + "/";
    env_.cacheFolder = (root_ / "cache").string() + "/";
    env_.queryUrl = "https://info/data.ashx";
    // Records "url body" and answers with reply_, whatever was asked.
    env_.post = [this](const std::string& url, std::string_view body) {
      queries_.push_back(url + " " + std::string(body));
      return reply_;
    };
    // Hands download_ over by move, so it serves one run; tests that run the app again refill
    // download_ first.
    env_.startDownload = [this](const std::string& url, const std::string& folder) -> std::unique_ptr<IPackageDownload> {
      downloads_.push_back(url + " -> " + folder);
      // As the fetcher: no file name in the address, no download.
      if (!download_ || url.back() == '/') return nullptr;
      download_->path = folder + url.substr(url.rfind('/') + 1);
      return std::move(download_);
    };
    env_.install = [this](const std::string& p) {
      installs_.push_back(p);
      return installs_ok_;
    };
    env_.relaunch = [this] {
      ++relaunches_;
      return relaunch_ok_;
    };
  }
  void TearDown() override {
    Trel::deployment::install(Trel::deployment::from_json("{}"));
    fs::remove_all(root_);
  }
  // The package the fake download "wrote", with the reply's MD5 ("5d41..." is MD5 of "hello").
  void Package(const std::string& content = "hello") {
    fs::create_directories(root_ / "cache/update_cache");
    std::ofstream(root_ / "cache/update_cache/main.zip") << content;
  }

  fs::path root_;
  UpdaterEnvironment env_;
  std::string reply_ = Reply("3.6.10.0", 1, R"({"downloadURL":"","checksum":""})",
                             R"({"downloadURL":"http://h/pkg/main.zip","checksum":"5d41402abc4b2a76b9719d911017c592"})");
  std::vector<std::string> queries_, downloads_, installs_;
  std::unique_ptr<FakeDownload> download_ = std::make_unique<FakeDownload>();
  bool installs_ok_ = true, relaunch_ok_ = true;
  int relaunches_ = 0;
};

// In these rows an update is chosen only for type 1 with a numerically higher remote; type 0,
// equal versions and a -beta suffix all lead to no update.
TEST_F(Updater, VersionTableDecidesBetweenUpdateAndRelaunch) {
  struct Case {
    const char* local;
    const char* remote;
    int type;
    bool update;
  } cases[] = {
      {"3.6.6.1", "3.6.7.0", 1, true},   {"3.6.6.1", "3.6.7.0", 0, false},
      {"3.6.6.1", "3.6.10.0", 1, true},  // numbers, not text: 10 > 6
      {"3.6.6.1", "3.6.7.0-beta", 1, false}, {"3.6.6.1", "3.6.6.1", 1, false},
  };
  for (const auto& c : cases) {
    std::ofstream(root_ / "client/Ravo.version", std::ios::trunc) << c.local;
    reply_ = Reply(c.remote, c.type, R"({"downloadURL":"","checksum":""})");
    ClientUpdater u(env_);
    EXPECT_EQ(u.CheckForcedUpdate(), c.update) << c.local << " " << c.remote << " " << c.type;
  }
  // The query body is form style, JsonData= followed by a JSON text, posted to the configured
  // query address.
  EXPECT_EQ(queries_.back(), R"(https://info/data.ashx JsonData={"Code":"10030"})");

  // No update: the client core comes back, nothing is downloaded.
  RecordingView view;
  // reply_ still holds the last row, the same version as the local one, so Run takes the no-update
  // path.
  UpdaterApp app(env_, view);
  EXPECT_EQ(app.Run(), 0);
  EXPECT_EQ(app.outcome(), UpdaterApp::Outcome::no_update);
  EXPECT_EQ(relaunches_, 1);
  EXPECT_TRUE(downloads_.empty());
}

TEST_F(Updater, DownloadsChecksAndStartsTheInstallerWithoutRelaunch) {
  fs::create_directories(root_ / "cache/update_cache");
  std::ofstream(root_ / "cache/update_cache/stale.part") << "old run";
  auto* download = download_.get();
  // 7.9 is shown as "07%": cut, not rounded, and padded to two digits.
  download->percent = 7.9;
  RecordingView view;
  UpdaterApp app(env_, view);
  // Run blocks until the download ends, so it goes on another thread while this one steers the
  // fake.
  auto done = std::async(std::launch::async, [&] { return app.Run(); });
  ASSERT_EQ(view.version_shown.get_future().wait_for(10s), std::future_status::ready);
  // An earlier run's files are gone before the download starts.
  EXPECT_FALSE(fs::exists(root_ / "cache/update_cache/stale.part"));
  // Polls up to 500 times 10 ms, about 5 s, for the percent to reach the view.
  for (int i = 0; i < 500 && !view.Saw("percent 07%"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(view.Saw("percent 07%"));
  // The package is written before complete is reported, so it is in place when the updater acts on
  // completion.
  Package();
  download->state = IPackageDownload::State::complete;
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
  EXPECT_EQ(app.outcome(), UpdaterApp::Outcome::installed);
  EXPECT_TRUE(view.Saw("version v3.6.10.0"));
  // The one download went from the region entry's address into the updater's cache folder, and the
  // installer got that folder plus the address's file name.
  EXPECT_EQ(downloads_, std::vector<std::string>{"http://h/pkg/main.zip -> " + app.UpdateCacheFolder()});
  EXPECT_EQ(installs_, std::vector<std::string>{app.UpdateCacheFolder() + "main.zip"});
  EXPECT_EQ(relaunches_, 0);
}

// Each row sets up one way to fail; every row must end with outcome failed, exit code 0 and
// exactly one relaunch.
TEST_F(Updater, EveryFailureBringsTheClientBack) {
  struct Case {
    const char* name;
    std::function<void(Updater&)> arrange;
    const char* content;
  } cases[] = {
      {"checksum differs", [](Updater&) {}, "other bytes"},
      {"download failed, no file", [](Updater&) {}, nullptr},
      {"installer did not start", [](Updater& t) { t.installs_ok_ = false; }, "hello"},
      {"download cannot start", [](Updater& t) { t.download_.reset(); }, nullptr},
      {"no file name in the address",
       [](Updater& t) {
         t.reply_ = Reply("9.0.0.0", 1, R"({"downloadURL":"","checksum":""})",
                          R"({"downloadURL":"http://h/","checksum":"00"})");
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh per row, as the previous run consumed or destroyed the last one.
    download_ = std::make_unique<FakeDownload>();
    installs_ok_ = true;
    relaunches_ = 0;
    installs_.clear();
    c.arrange(*this);
    // Guarded because a row may have removed the download; without a package file it reports
    // failed, with one complete.
    if (download_) download_->state = IPackageDownload::State::failed;
    if (c.content) {
      Package(c.content);
      if (download_) download_->state = IPackageDownload::State::complete;
    }
    // The worker clears the cache folder first: write the package when the download starts.
    auto start = env_.startDownload;
    // The wrapper keeps a copy of the old starter, so it never calls itself, and captures the row
    // by reference, valid as Run returns within this iteration; the starter is restored at the
    // end.
    env_.startDownload = [&, start](const std::string& url, const std::string& folder) {
      if (c.content) Package(c.content);
      return start(url, folder);
    };
    RecordingView view;
    UpdaterApp app(env_, view);
    EXPECT_EQ(app.Run(), 0);
    EXPECT_EQ(app.outcome(), UpdaterApp::Outcome::failed);
    EXPECT_EQ(relaunches_, 1);
    env_.startDownload = start;
  }
  // A relaunch that fails is reported.
  download_.reset();
  relaunch_ok_ = false;
  RecordingView view;
  UpdaterApp app(env_, view);
  EXPECT_EQ(app.Run(), 1);
}

// Runs twice: Yes to the close question must stop the download and end closed without relaunch; No
// must resume it, keep the run going and leave the outcome to the later install.
TEST_F(Updater, CloseQuestionYesEndsNoResumesAndAfterTheDownloadTheInstallDecides) {
  for (bool yes : {true, false}) {
    SCOPED_TRACE(yes ? "yes" : "no");
    download_ = std::make_unique<FakeDownload>();
    auto* download = download_.get();
    const auto stops = download->stops;
    const auto resumes = download->resumes;
    relaunches_ = 0;
    installs_.clear();
    RecordingView view;
    view.answer = yes;
    UpdaterApp app(env_, view);
    auto done = std::async(std::launch::async, [&] { return app.Run(); });
    ASSERT_EQ(view.version_shown.get_future().wait_for(10s), std::future_status::ready);
    // The version shows before the download starts, and the first percent
    // before the version: the question is about a running download, whose
    // timer shows the percent a second time.
    for (int i = 0; i < 1000 && view.Count("percent 00%") < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(view.Count("percent 00%"), 2);
    // The same call the signal thread makes on SIGINT, SIGTERM or SIGHUP.
    app.RequestClose();
    for (int i = 0; i < 500 && !view.Saw(std::string("ask Ravo游戏 是否关闭当前更新？")); ++i)
      std::this_thread::sleep_for(10ms);
    if (yes) {
      ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(app.outcome(), UpdaterApp::Outcome::closed);
      EXPECT_EQ(relaunches_, 0);
      // Stop comes once in both branches: the download is paused while the question is open.
      EXPECT_EQ(*stops, 1);
      continue;
    }
    for (int i = 0; i < 500 && *resumes == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(*stops, 1);
    EXPECT_EQ(*resumes, 1);
    // Still running after No: 50 ms pass without Run returning.
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
    Package();
    download->state = IPackageDownload::State::complete;
    // Asked again while the install step runs: No waits for its result.
    app.RequestClose();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(app.outcome(), UpdaterApp::Outcome::installed);
    EXPECT_EQ(relaunches_, 0);
    EXPECT_EQ(installs_.size(), 1u);
  }
}

}  // namespace
