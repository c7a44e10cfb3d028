// Runtime prerequisites: which packages a game lacks, and the task that
// fetches, checks and runs them, with stand-in package programs.

#include "foundation/registry.h"
#include "foundation/text.h"
#include "library/app_redist.h"
#include "library/tests/test_files.h"
#include "tests/support/temp_home.h"
#include "webapi/cipher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using library_test::ReadBytes;

namespace {

// App id handed to every AppRedistManager the tests build; the fake Platform ignores its id
// argument, so the value only has to be passed through.
constexpr std::uint64_t kApp = 1000123;

// Serves addresses from a table: the body lands in the save folder under the
// address's last part; an address not in the table fails as a 404 does.
class TableDownloader : public IDownloader {
 public:
  // Holds references to the fixture's body table and start counter, so bodies_ must outlive every
  // downloader, and a change to bodies_ between runs is seen by the next Start.
  TableDownloader(const std::map<std::string, std::string>& bodies, int& starts) : bodies_(bodies), starts_(starts) {}
  int GetType() override { return 1; }
  // Start always returns true and reports success or failure only through CheckState; the table is
  // keyed by the inherited sourcePath, so a lookup succeeds only if that field holds the package's
  // fileUrl when Start is called.
  bool Start(const char* saveFolder, const char*, const char*) override {
    ++starts_;
    auto it = bodies_.find(sourcePath);
    // The state is settled inside Start, so the first CheckState afterwards already gives the end:
    // kCheckFailedForGood for an address missing from the table, kCheckCompleted otherwise.
    state_ = it == bodies_.end() ? kCheckFailedForGood : kCheckCompleted;
    if (it != bodies_.end())
      std::ofstream(std::string(saveFolder) + sourcePath.substr(sourcePath.rfind('/') + 1)) << it->second;
    return true;
  }
  bool IsStarted() override { return true; }
  int Release(int) override { return 0; }
  bool IsPaused() override { return false; }
  void Pause() override {}
  void Resume() override {}
  // Returns kCheckNoDownloader until Start has run.
  int CheckState(bool) override { return state_; }
  void Update() override {}
  // 100 only after a successful Start; a missing address stays at 0.
  float GetPercentDone() override { return state_ == kCheckCompleted ? 100.f : 0.f; }
  std::uint64_t GetFileSize() override { return 0; }
  std::uint64_t GetDownloadedSize() override { return 0; }
  std::uint64_t GetUploadedSize() override { return 0; }
  int GetDownloadSpeed() override { return 0; }
  int GetUploadSpeed() override { return 0; }
  std::uint64_t GetHandle() override { return 0; }

 private:
  const std::map<std::string, std::string>& bodies_;
  int& starts_;
  int state_ = kCheckNoDownloader;
};

// A stand-in package program: records its arguments (one a line, then its folder) and exits with `code`.
std::string Program(const fs::path& record, int code = 0, const std::string& extra = "") {
  return "#!/bin/sh\nfor a in \"$0\" \"$@\"; do echo \"$a\"; done >> \"" + record.string() + "\"\npwd >> \"" +
         record.string() + "\"\n" + extra + "exit " + std::to_string(code) + "\n";
}

class RedistTest : public ::testing::Test {
 protected:
  // The platform's list is list_, or no answer at all.
  class Platform final : public RedistEnvironment::Platform {
   public:
    Platform(const RedistMap& list, bool answered) : list_(list), answered_(answered) {}
    // out is filled even when the platform stays silent, so the NoResponse case shows that the
    // manager ignores the list it is handed.
    ClientRequest::ResponseResult RequestEnvironments(std::uint64_t, RedistMap& out) override {
      out = list_;
      return answered_ ? ClientRequest::ResponseResult::Success : ClientRequest::ResponseResult::NoResponse;
    }

   private:
    const RedistMap& list_;
    const bool answered_;
  };
  // Downloads from the table of bodies_, counted in starts_.
  class Downloads final : public RedistEnvironment::Downloads {
   public:
    Downloads(const std::map<std::string, std::string>& bodies, int& starts) : bodies_(bodies), starts_(starts) {}
    // Every downloader increments the same starts_, so the counter totals Start calls over all
    // downloads in a test.
    std::shared_ptr<IDownloader> MakeDownloader() override {
      return std::make_shared<TableDownloader>(bodies_, starts_);
    }

   private:
    const std::map<std::string, std::string>& bodies_;
    int& starts_;
  };

  void SetUp() override {
    folder_ = home_.root() / "lib/enviromnent/";
    client_ = home_.root() / "client";
    fs::create_directories(client_);
    record_ = home_.root() / "ran.record";
    std::ofstream(client_ / "MsiExec") << Program(record_);
    fs::permissions(client_ / "MsiExec", fs::perms::owner_all);
  }

  // The loopback fileUrl is never contacted: it only keys bodies_. md5 and size come from the
  // body, and the "{guid-<id>}" guid is what the listing test writes into the registry to mark a
  // package as installed.
  std::shared_ptr<AppRedist> Package(std::uint64_t id, const std::string& file, const std::string& body,
                                     const std::string& parameters = "") {
    auto p = std::make_shared<AppRedist>();
    p->id = id;
    p->name = "Runtime " + std::to_string(id);
    p->fileUrl = "http://127.0.0.1:1/files/" + file;
    p->englishName = file;
    p->parameters = parameters;
    p->md5 = Md5HexOfString(body);
    p->size = static_cast<std::int32_t>(body.size());
    p->guids = {"{guid-" + std::to_string(id) + "}"};
    // Registering the body here means a later bodies_.clear() turns this package's download into a
    // 404.
    bodies_[p->fileUrl] = body;
    return p;
  }

  RedistEnvironment Environment(bool answered = true) {
    RedistEnvironment env;
    env.folder = folder_.string();
    env.clientFolder = client_.string();
    // Switches between the platform that answers and the silent one; both see the same list_.
    env.platform = answered ? &answering_ : &silent_;
    env.downloads = &downloads_;
    env.tick = 10ms;
    // Status words are appended under mutex_ because Run reads words_ while the task is still
    // reporting.
    env.onStatus = [this](std::int32_t s) {
      std::lock_guard lock(mutex_);
      words_.push_back(RedistStatusWord(s));
    };
    return env;
  }

  // Runs a task to its end; the words it went through.
  std::vector<std::string> Run(RedistEnvironment env) {
    {
      std::lock_guard lock(mutex_);
      words_.clear();
    }
    // Assigning destroys the previous run's manager, so one fixture can run several tasks in a
    // row.
    manager_ = std::make_unique<AppRedistManager>(kApp, std::move(env));
    // The tests always call CollectMissing before Start.
    manager_->CollectMissing();
    manager_->Start();
    // On timeout the words collected so far are returned, so a stuck task fails the test's
    // equality check instead of hanging it.
    const auto end = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        // A run ends at one of three words: downloadError, allCompleted or
        // libraryDirctoryNotFoundError.
        if (!words_.empty() && (words_.back() == "downloadError" || words_.back() == "allCompleted" ||
                                words_.back() == "libraryDirctoryNotFoundError"))
          return words_;
      }
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mutex_);
    return words_;
  }

  std::string Ran() { return fs::exists(record_) ? ReadBytes(record_) : std::string(); }

  test_support::temp_home home_;
  fs::path folder_, client_, record_;
  RedistMap list_;
  std::map<std::string, std::string> bodies_;
  int starts_ = 0;
  // The fakes bind references to list_, bodies_ and starts_, which are declared above them and so
  // are constructed before them.
  Platform answering_{list_, true};
  Platform silent_{list_, false};
  Downloads downloads_{bodies_, starts_};
  std::mutex mutex_;
  std::vector<std::string> words_;
  std::unique_ptr<AppRedistManager> manager_;
};

// Package 9 is hidden by its Uninstall entry, but DirectX package 4 is still listed despite its
// own entry. Names are form-encoded, so "C++ Runtime & co" becomes "C%2B%2B+Runtime+%26+co", and
// downloadDiskSpace is the body length: "a" gives 1 and "dx" gives 2.
TEST_F(RedistTest, ListShowsWhatIsNotInstalledInIdOrder) {
  list_[9] = Package(9, "b.exe", "b");
  list_[3] = Package(3, "a.msi", "a");
  list_[4] = Package(4, kDirectXPackage, "dx");
  list_[4]->guids = {"{dx}"};
  Trel::set_registry_string(Trel::HKEY_LOCAL_MACHINE,
                            "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{guid-9}", "UninstallString",
                            "x");
  Trel::set_registry_string(Trel::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{dx}",
                            "UninstallString", "x");
  list_[3]->name = "C++ Runtime & co";
  EXPECT_EQ(RedistListJson(MissingRedists(list_)),
            R"([{"id":3,"name":"C%2B%2B+Runtime+%26+co","downloadDiskSpace":1},)"
            R"({"id":4,"name":"Runtime+4","downloadDiskSpace":2}])");
  // An empty map gives an empty JSON array.
  EXPECT_EQ(RedistListJson({}), "[]");
}

TEST_F(RedistTest, PackagesRunWithTheirArgumentVectorsAfterTheirDigestMatched) {
  struct Case {
    const char* what;
    std::string file;
    std::string parameters;
    std::vector<std::string> argv;  // after the program
  } cases[] = {
      {"msi through MsiExec", "vc.msi", "", {"/qb", "/i", "<path>"}},
      {"a program with its parameters", "setup.exe", R"(/quiet "/log a b" /norestart)",
       {"/quiet", "/log a b", "/norestart"}},
      {"upper-case MSI runs directly", "old.MSI", "/s", {"/s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_);
    fs::remove(record_);
    bodies_.clear();
    list_ = {{5, Package(5, c.file, Program(record_), c.parameters)}};
    const auto words = Run(Environment());
    // hashChecking comes twice: once before the download, when the file is absent, and once after
    // it.
    EXPECT_EQ(words, (std::vector<std::string>{"hashChecking", "downloading", "hashChecking", "installing",
                                               "installCompleted", "allCompleted"}));
    const std::string path = (folder_ / c.file).string();
    const bool msi = c.file.ends_with(".msi");
    // A lower-case ".msi" is run through MsiExec with "/qb /i <path>"; any other file is run
    // directly. The parameters are split like a command line, so the quoted "/log a b" stays one
    // argument.
    std::string expected = (msi ? (client_ / "MsiExec").string() : path) + "\n";
    for (const auto& a : c.argv) expected += (a == "<path>" ? path : a) + "\n";
    // pwd prints the folder without the trailing '/', hence the substr.
    EXPECT_EQ(Ran(), expected + folder_.string().substr(0, folder_.string().size() - 1) + "\n");
    const std::string progress = manager_->GetProgressJson();
    // downloadDiskSpace in the progress JSON equals the body's length.
    EXPECT_EQ(progress, R"({"id":5,"percent":100.0,"status":"allCompleted","index":0,"name":"Runtime+5",)"
                        R"("downloadDiskSpace":)" + std::to_string(bodies_.begin()->second.size()) + "}");
    EXPECT_FALSE(fs::exists(folder_ / "status"));
  }
}

TEST_F(RedistTest, DirectXUnpacksRunsItsSetupAndLeavesNoUnpackFolder) {
  // The self-extractor makes DXSETUP in the folder named after "/T:".
  const std::string extractor = Program(record_, 0,
                                        "dir=\"${2#/T:}\"\nmkdir -p \"$dir\"\nprintf '%s' '" + Program(record_) +
                                            "' > \"$dir/DXSETUP.exe\"\nchmod +x \"$dir/DXSETUP.exe\"\n");
  list_ = {{7, Package(7, kDirectXPackage, extractor)}};
  const auto words = Run(Environment());
  ASSERT_EQ(words.back(), "allCompleted");
  const std::string unpack = (folder_ / "directx_Jun2010_redist/").string();
  const std::string where = folder_.string().substr(0, folder_.string().size() - 1);
  // Expected record: the extractor with "/Q /T:<unpack>", then DXSETUP.exe with no arguments. Both
  // run from folder_ without its trailing '/'.
  EXPECT_EQ(Ran(), (folder_ / kDirectXPackage).string() + "\n/Q\n/T:" + unpack + "\n" + where + "\n" + unpack +
                       "DXSETUP.exe\n" + where + "\n");
  // The unpack folder must be gone once the task ends.
  EXPECT_FALSE(fs::exists(unpack));
}

TEST_F(RedistTest, AFailedPackageEndsTheTaskAsAnErrorAndNothingUncheckedRuns) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool ran;
  } cases[] = {
      {"download fails (404)", [&] { bodies_.clear(); }, false},
      {"digest differs", [&] { list_[5]->md5 = Md5HexOfString("something else"); }, false},
      {"file name climbing out", [&] { list_[5]->englishName = "../evil.exe"; }, false},
      {"no MsiExec", [&] {
         list_ = {{5, Package(5, "a.msi", "x")}};
         fs::remove(client_ / "MsiExec");
       }, false},
      {"package cannot start", [&] {
         list_ = {{5, Package(5, "x.exe", "not a program")}};
       }, false},
      {"package exits with a failure", [&] { list_ = {{5, Package(5, "x.exe", Program(record_, 1603))}}; }, true},
      {"quote left open in the parameters", [&] { list_[5]->parameters = "\"/log"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_);
    fs::remove(record_);
    bodies_.clear();
    // Each case starts from two working packages, 5 and 2; arrange then spoils package 5 or
    // replaces the whole list.
    list_ = {{5, Package(5, "p.exe", Program(record_))}, {2, Package(2, "q.exe", Program(record_))}};
    // Rewritten on every pass because the "no MsiExec" case deletes it.
    std::ofstream(client_ / "MsiExec") << Program(record_);
    fs::permissions(client_ / "MsiExec", fs::perms::owner_all);
    c.arrange();
    const auto words = Run(Environment());
    EXPECT_EQ(words.back(), "downloadError");
    EXPECT_EQ(std::count(words.begin(), words.end(), "allCompleted"), 0);
    // ran is true only in the case where the package started and exited with 1603; in every other
    // case neither package left a record.
    EXPECT_EQ(!Ran().empty(), c.ran) << Ran();
    EXPECT_NE(manager_->GetProgressJson().find(R"("status":"downloadError")"), std::string::npos);
    // Only the failing package was taken up: the rest waits for the user's next try.
    EXPECT_EQ(manager_->GetMissing().size(), list_.size() - 1);
    // "../evil.exe" would resolve from lib/enviromnent/ to lib/evil.exe, so that file must never
    // appear.
    EXPECT_FALSE(fs::exists(home_.root() / "lib/evil.exe"));
  }
}

TEST_F(RedistTest, APresentFileWithTheRightDigestRunsWithoutADownload) {
  list_ = {{5, Package(5, "p.exe", Program(record_))}};
  list_[5]->md5 = Trel::to_lower(list_[5]->md5);  // the platform's digest in lower case still matches
  fs::create_directories(folder_);
  // Puts the exact body in place before the run, so its digest already matches.
  std::ofstream(folder_ / "p.exe") << bodies_.begin()->second;
  const auto words = Run(Environment());
  // There is no downloading word, and starts_ stays 0: the digest check alone decides that the
  // file can be used.
  EXPECT_EQ(words, (std::vector<std::string>{"hashChecking", "installing", "installCompleted", "allCompleted"}));
  EXPECT_EQ(starts_, 0);
  EXPECT_NE(manager_->GetProgressJson().find(R"("percent":100.0,"status":"allCompleted","index":1)"),
            std::string::npos);

  // The same file changed: downloaded again, then run.
  std::ofstream(folder_ / "p.exe") << "tampered";
  fs::remove(record_);
  // starts_ is not reset between runs, so the 1 checked below comes entirely from this second run.
  EXPECT_EQ(Run(Environment()).back(), "allCompleted");
  EXPECT_EQ(starts_, 1);
  // The tampered file was replaced by the downloaded body.
  EXPECT_EQ(ReadBytes(folder_ / "p.exe"), bodies_.begin()->second);
}

TEST_F(RedistTest, NothingToDoNoAnswerOrNoLibraryFolder) {
  // An empty list ends straight away with allCompleted, id 0, percent 0.0 and no name.
  EXPECT_EQ(Run(Environment()), std::vector<std::string>{"allCompleted"});
  EXPECT_EQ(manager_->GetProgressJson(), R"({"id":0,"percent":0.0,"status":"allCompleted","index":0})");

  list_ = {{5, Package(5, "p.exe", Program(record_))}};
  // Even though list_ now holds a package, a silent platform still ends as allCompleted and
  // nothing runs.
  EXPECT_EQ(Run(Environment(false)), std::vector<std::string>{"allCompleted"});
  EXPECT_TRUE(Ran().empty());

  auto env = Environment();
  env.folder.clear();
  // An empty folder ends the task with libraryDirctoryNotFoundError before any download or run.
  EXPECT_EQ(Run(std::move(env)), std::vector<std::string>{"libraryDirctoryNotFoundError"});
  EXPECT_TRUE(Ran().empty());
}

TEST_F(RedistTest, StoppingEndsTheTaskWithoutWaitingForThePackage) {
  // The package sleeps for 3 s, so it is still running when the manager is destroyed.
  list_ = {{5, Package(5, "slow.exe", Program(record_, 0, "sleep 3\n"))}};
  auto manager = std::make_unique<AppRedistManager>(kApp, Environment());
  manager->CollectMissing();
  manager->Start();
  const auto end = std::chrono::steady_clock::now() + 20s;
  // Polls for up to 20 s until the task reports kRedistInstalling, so the reset below happens
  // while the package is running.
  while (manager->Status() != kRedistInstalling && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(manager->Status(), kRedistInstalling);
  manager.reset();  // joins: bounded by the manager's own short wait, not by the package
}

}  // namespace
