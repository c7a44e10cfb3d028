// The install pipeline end to end: the built Ravo logs in against the fake
// platform, downloads password-protected 7z packages in volumes (made by 7zz
// at test time) from an HTTP seed through "/task", unpacks them with the real
// 7zz and reports the end to the fake UI listener. Hostile and broken
// packages, a missing extractor, a full disk, kills and a quit mid-unpack
// leave no game reported installed unless it is whole. A copy from a local
// folder that a quit cuts short is left as it lies, and a second copy makes
// it whole.

#include "tests/e2e_tasks/ravo_session.h"
#include "tests/support/paced_reads.h"
#include "tests/support/small_volume.h"
#include "platform/key_store.h"

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>

#include <iostream>
#include <map>
#include <random>
#include <set>

using namespace std::chrono_literals;
using fake::Reply;
namespace fs = std::filesystem;
using ravo_session::Parse;
using ravo_session::slurp;
using ravo_session::within;

namespace {

constexpr const char* kSevenZip = "/usr/bin/7zz";

std::string JsonEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool Pack(const fs::path& folder, std::vector<std::string> args) {
  args.insert(args.begin(), {kSevenZip, "a", "-bso0", "-bsp0"});
  platform::spawn_options options;
  options.working_folder = folder;
  auto code = platform::start_and_wait(args, options, std::chrono::minutes(3));
  return code && *code == 0;
}

// How a test package is built.
enum class Kind {
  good,           // PPMd text in 1 MiB volumes, with the "h" file list
  slow,           // the same, larger: seconds of unpacking
  climbing,       // an entry "../escape-<id>.txt"
  absolute,       // an entry with the packing machine's absolute path
  linkOut,        // a link to a folder outside
  corruptVolume,  // bytes of the second volume overwritten before the torrent is made
  missingVolume,  // the second volume left out of the torrent
  climbingTorrent,  // a good package whose torrent names a file "../escape-<id>.7z.001"
};

struct Package {
  Kind kind = Kind::good;
  std::uint64_t appId = 0;
  int packageId = 0;
  std::string project;
  std::string password;    // the platform's record
  std::string packedWith;  // what 7zz was given
  std::map<std::string, std::string> hashes;  // the packed tree
  std::string entry;       // the hostile entry, for the log
};

class InstallEndToEnd : public ravo_session::RavoSession {
 protected:
  void SetUp() override {
    if (::access(kSevenZip, X_OK) != 0) GTEST_SKIP() << "7zz is not installed (package 7zip)";
    RavoSession::SetUp();
  }

  fs::path Game(const Package& p) const { return Library() / "apps" / p.project; }
  // Where the package's volumes were downloaded: the download folder of the
  // library with the most free space (the test's or the default one).
  fs::path Archive(const Package& p) const {
    for (const fs::path& library : {Library(), root_ / "home/RavoLibrary"})
      if (fs::exists(library / "download" / p.project)) return library / "download" / p.project;
    return Library() / "download" / p.project;
  }

  // A package of `kind`: its tree packed into volumes, the volumes where the
  // HTTP seed serves them, the torrent where the platform's record points.
  Package AddPackage(std::uint64_t appId, const std::string& project, Kind kind, const std::string& password,
                     const std::string& packedWith = "") {
    Package p;
    p.kind = kind;
    p.appId = appId;
    p.packageId = static_cast<int>(appId % 100000);
    p.project = project;
    p.password = password;
    p.packedWith = packedWith.empty() ? password : packedWith;
    const fs::path make = root_ / "make" / std::to_string(appId);
    const fs::path content = make / "tree";
    fs::create_directories(content / "data");
    fs::create_directories(content / "bin");
    dltest::WriteText(content / "bin/game.sh", "#!/bin/sh\necho " + project + "\n");
    std::mt19937 random(static_cast<unsigned>(appId));
    const int files = kind == Kind::slow ? 6 : 3;
    const std::size_t bytes = kind == Kind::slow ? 1000000 : 400000;
    std::string list;
    for (int i = 0; i < files; ++i) {
      // Letters a PPMd model keeps guessing at: slow to unpack, good to watch.
      std::string text(bytes, 'a');
      for (char& c : text) c = static_cast<char>('a' + random() % 26);
      const std::string name = fmt::format("data/level{}.txt", i);
      dltest::WriteText(content / name, text);
      list += fmt::format("{},{},0123\r\n", name, text.size());
    }
    dltest::WriteText(content / "h", list);
    p.hashes = dltest::TreeHashes(content);

    const fs::path seed = files_->files_folder() / fmt::format("apps/{}/{}", appId, p.packageId);
    const fs::path volumes = seed / "7zip" / project;
    fs::create_directories(volumes);
    fs::create_directories(seed / "torrent");
    const std::string archive = (volumes / (std::to_string(p.packageId) + ".7z")).string();
    std::vector<std::string> args = {"-m0=PPMd", "-mhe=on", kind == Kind::slow ? "-v1m" : "-v256k", "-p" + p.packedWith, archive};
    switch (kind) {
      case Kind::climbing:
        fs::create_directories(content / "in");
        p.entry = fmt::format("escape-{}.txt", appId);
        dltest::WriteText(content / p.entry, "out");
        args.insert(args.begin(), "-spf");
        args.push_back("../" + p.entry);
        args.push_back("../data");
        p.entry = "../";
        EXPECT_TRUE(Pack(content / "in", args));
        break;
      case Kind::absolute:
        p.entry = (make / fmt::format("abs-{}.txt", appId)).string();
        dltest::WriteText(p.entry, "out");
        args.insert(args.begin(), "-spf");
        args.push_back(p.entry);
        args.push_back("data");
        EXPECT_TRUE(Pack(content, args));
        fs::remove(p.entry);
        p.entry = p.entry.substr(1);  // the listing shows it without its first "/"
        break;
      case Kind::linkOut:
        fs::create_symlink(make, content / "outside");
        p.entry = "outside";
        args.insert(args.begin(), "-snl");
        args.insert(args.end(), {"outside", "data"});
        EXPECT_TRUE(Pack(content, args));
        fs::remove(content / "outside");
        break;
      default:
        args.push_back(".");
        EXPECT_TRUE(Pack(content, args));
    }
    const std::string second = archive + ".002";
    if (kind == Kind::corruptVolume) {
      std::fstream f(second, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(4096);
      f << std::string(4096, '\x55');
    } else if (kind == Kind::missingVolume) {
      fs::remove(second);
    }
    dltest::MakeTorrent(volumes, seed / "torrent" / (project + ".torrent"), 64 * 1024);
    if (kind == Kind::climbingTorrent) {
      // The first volume's path climbs out of the game folder.
      p.entry = fmt::format("../escape-{}.7z.001", appId);
      const fs::path file = seed / "torrent" / (project + ".torrent");
      const std::string bytes = slurp(file);
      lt::entry torrent(lt::bdecode(lt::span<char const>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size()))));
      torrent["info"]["files"].list().front()["path"] =
          lt::entry::list_type{lt::entry(std::string("..")), lt::entry(p.entry.substr(3))};
      std::vector<char> out;
      lt::bencode(std::back_inserter(out), torrent);
      std::ofstream(file, std::ios::binary | std::ios::trunc).write(out.data(), static_cast<std::streamsize>(out.size()));
    }
    std::lock_guard lock(mutex_);
    packages_[appId] = p;
    return p;
  }

  Reply AppReply(const std::string& id) override {
    std::lock_guard lock(mutex_);
    auto it = packages_.find(std::strtoull(id.c_str(), nullptr, 10));
    if (it == packages_.end()) return Reply::json(R"({"resultCode":0,"result":null})");
    const Package& p = it->second;
    return Reply::json(fmt::format(
        R"({{"resultCode":1,"result":{{"gameId":{},"packageId":{},"projectName":"{}","shortName":"{}",)"
        R"("p7zTorrentUrl":"{}.torrent","appVersion":"1.0.{}","versionTime":1700000000,"packageSizeMB":2,)"
        R"("installSizeMB":3,"isSelfUpdate":1,"password":"{}"}}}})",
        p.appId, p.packageId, JsonEscape(p.project), JsonEscape(p.project), JsonEscape(p.project), p.packageId,
        JsonEscape(p.password)));
  }

  // A game whose record the platform gives, with no package behind it (for a
  // copy from a local folder).
  Package AddGame(std::uint64_t appId, const std::string& project) {
    Package p;
    p.appId = appId;
    p.packageId = static_cast<int>(appId % 100000);
    p.project = project;
    std::lock_guard lock(mutex_);
    packages_[appId] = p;
    return p;
  }
  // A folder to copy a game from: two small files and data/big.pak of `mib`
  // MiB, the one a quit cuts short.
  fs::path CopySource(const Package& p, std::uint64_t mib) {
    const fs::path source = root_ / "source" / p.project;
    dltest::WriteText(source / "bin/game.sh", "#!/bin/sh\necho " + p.project + "\n");
    dltest::WriteText(source / "readme.txt", "from a disc\n");
    dltest::WriteRandomFile(source / "data/big.pak", mib << 20, static_cast<unsigned>(p.appId));
    return source;
  }
  // The first library folder of the settings (the test's own has a character
  // "/applibs" refuses): an uninstall deletes only inside one.
  fs::path SettingsLibrary() {
    const auto doc = Parse(Get("/applibs"));
    if (!doc.IsArray() || doc.Empty() || !doc[0].HasMember("path") || !doc[0]["path"].IsString()) return {};
    return doc[0]["path"].GetString();
  }
  fs::path CopiedGame(const Package& p) { return SettingsLibrary() / "apps" / p.project; }
  fs::path CopiedManifest(const Package& p) {
    return SettingsLibrary() / "apps" / fmt::format("app_{}.manifest", p.appId);
  }
  std::string CopyFrom(const Package& p, const fs::path& source) {
    return Line(Post("/installappfromlocal", fmt::format(R"({{"appId":{},"srcDirectory":"{}","libraryDirectory":"{}"}})",
                                                          p.appId, source.string(), SettingsLibrary().string())));
  }
  // Ravo with its reads of a copy's pieces paced: a copy takes a tenth of a
  // second per MiB (and per small file) on any machine.
  void StartPaced() { Start("", test_support::with_paced_reads(PACED_READS_PROGRAM, 100ms, 256 << 10)); }
  // Waits until the copy has written `mib` MiB of the game's file.
  bool CopiedPast(const fs::path& file, std::uint64_t mib) {
    return within(60s, [&] {
      std::error_code ec;
      const auto size = fs::file_size(file, ec);
      return !ec && size >= (mib << 20);
    });
  }
  // Sends `signal` and waits for Ravo to end: within seconds, with 0.
  void QuitWith(int signal, const std::string& when) {
    const auto sent = std::chrono::steady_clock::now();
    ::kill(pid_, signal);
    ASSERT_EQ(exit_.wait_for(60s), std::future_status::ready) << Log();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    std::cout << "quit " << when << " took " << took.count() << " ms\n";
    EXPECT_LT(took, 3s) << Log();
    EXPECT_EQ(exit_.get(), 0) << Log();
  }
  // How many pushes of `route` came so far.
  std::size_t Pushes(const std::string& route) {
    std::size_t count = 0;
    for (const auto& push : ui_.pushes()) count += push.route == route;
    return count;
  }

  std::string Log() const {
    return RavoSession::Log() + slurp(root_ / "home/data/Ravo/userdata/ravo.log");
  }
  std::string Task(std::uint64_t appId) { return RavoSession::Task(appId, Library().string()); }

  // The app's "/tasks" entry: status word and percent ("" when not listed).
  std::pair<std::string, double> Status(std::uint64_t appId) {
    auto doc = Parse(Get("/tasks"));
    if (!doc.IsObject() || !doc.HasMember("downloadTasks")) return {"?", 0};
    for (const auto& t : doc["downloadTasks"].GetArray())
      if (t["id"].GetUint64() == appId) return {t["status"].GetString(), t["percent"].GetDouble()};
    return {"", 0};
  }
  // Codes of the app's "/installAppFinish" pushes so far.
  std::vector<int> Finishes(std::uint64_t appId) {
    std::vector<int> codes;
    for (const auto& push : ui_.pushes()) {
      if (push.route != "/installAppFinish") continue;
      auto doc = Parse(push.body);
      if (doc.IsObject() && doc["app"].IsObject() && doc["app"].HasMember("id") &&
          doc["app"]["id"].GetUint64() == appId)
        codes.push_back(doc["error_code"].GetInt());
    }
    return codes;
  }
  bool Finished(std::uint64_t appId, std::size_t count = 1) {
    return within(90s, [&] { return Finishes(appId).size() >= count; });
  }
  // What the library says of the game, through "/app".
  std::string AppState(std::uint64_t appId) {
    auto doc = Parse(Get(fmt::format("/app?id={}", appId)));
    return doc.IsObject() && doc.HasMember("status") && doc["status"].IsString() ? doc["status"].GetString() : "";
  }
  bool Whole(const Package& p) { return fs::exists(Game(p)) && dltest::TreeHashes(Game(p)) == p.hashes; }
  // Whether a JSON reply holds the app's record with status "installed".
  static bool SaysInstalled(const rapidjson::Value& v, std::uint64_t appId) {
    if (v.IsArray()) {
      for (const auto& item : v.GetArray())
        if (SaysInstalled(item, appId)) return true;
    } else if (v.IsObject()) {
      if (v.HasMember("id") && v["id"].IsUint64() && v["id"].GetUint64() == appId && v.HasMember("status") &&
          v["status"].IsString() && std::string(v["status"].GetString()) == "installed")
        return true;
      for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it)
        if (SaysInstalled(it->value, appId)) return true;
    }
    return false;
  }
  // Nothing "/app", "/apps" or "/appstatus" report installed unless its folder is whole.
  void ExpectNoHalfGame(const Package& p) {
    for (const std::string& route : {fmt::format("/app?id={}", p.appId), std::string("/apps"),
                                    fmt::format("/appstatus?id={}", p.appId)}) {
      const auto doc = Parse(Get(route));
      if (SaysInstalled(doc, p.appId)) {
        EXPECT_TRUE(Whole(p)) << route << " reports " << p.project << " installed, not whole";
      }
    }
  }
  // The pid of the 7zz that Ravo runs now, 0 when none.
  int Extractor() {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = slurp(e.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || stat.find("(7zz)") == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid_ && state != 'Z')
        return std::atoi(e.path().filename().c_str());
    }
    return 0;
  }
  // Waits until the app unpacks past `percent`.
  bool UnpackPast(std::uint64_t appId, double percent) {
    return within(90s, [&] {
      auto [status, shown] = Status(appId);
      return status == "taskInstalling" && shown >= percent;
    });
  }

  std::mutex mutex_;
  std::map<std::uint64_t, Package> packages_;
};

TEST_F(InstallEndToEnd, APasswordProtectedPackageInVolumesInstallsWhole) {
  const auto p = AddPackage(10000501, "VolumesQuest", Kind::slow, "s3cret pass");
  ASSERT_GT(fs::file_size(files_->files_folder() / "apps/10000501/501/7zip/VolumesQuest/501.7z.002"), 0u);
  Start();
  ASSERT_EQ(Task(p.appId), "0") << Log();
  // While 7zz runs, "/tasks" shows the unpack and its percent rising.
  std::vector<double> shown;
  ASSERT_TRUE(within(120s, [&] {
    auto [status, percent] = Status(p.appId);
    if (status == "taskInstalling") shown.push_back(percent);
    return !Finishes(p.appId).empty();
  })) << Log();
  ASSERT_FALSE(shown.empty()) << "the unpack was never seen";
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
  EXPECT_GT(shown.back(), shown.front()) << "the percent did not move";
  EXPECT_EQ(Finishes(p.appId), std::vector<int>{1}) << Log();
  EXPECT_TRUE(Whole(p));
  EXPECT_TRUE(fs::exists(Library() / "apps" / fmt::format("app_{}.manifest", p.appId)));
  platform::key_store keys(root_ / "home/config/Ravo/registry.db");
  const std::string key = fmt::format("SOFTWARE\\Ravo\\Apps\\{}", p.appId);
  EXPECT_EQ(keys.get("HKEY_CURRENT_USER", key, "Path").value_or(""), Game(p).string() + "/");
  EXPECT_EQ(keys.get("HKEY_CURRENT_USER", key, "Name").value_or(""), p.project);
  EXPECT_EQ(AppState(p.appId), "installed");
  EXPECT_EQ(Status(p.appId).first, "");
  EXPECT_TRUE(fs::exists(Archive(p) / "501.7z.001")) << "the package stays for a reinstall";
  // The password never went on the extractor's command line: nothing left of it anywhere on disk either.
  EXPECT_EQ(slurp(root_ / "home/data/Ravo/userdata/tasks_v2.dat").find("s3cret"), std::string::npos);
}

// Hostile packages and names: a failure code, a log line naming the entry,
// nothing written outside the game's folder.
TEST_F(InstallEndToEnd, HostilePackagesWriteNothingOutsideTheGameFolder) {
  std::vector<Package> refused = {
      AddPackage(10000601, "Climbing", Kind::climbing, "pw"),
      AddPackage(10000602, "Absolute", Kind::absolute, "pw"),
      AddPackage(10000603, "LinkOut", Kind::linkOut, "pw"),
      AddPackage(10000606, "ClimbingTorrent", Kind::climbingTorrent, "pw"),
  };
  // A quote in the password is one more character: it installs.
  const auto quoted = AddPackage(10000604, "Quoted", Kind::good, R"(a "b" -o/tmp/x c)");
  const auto badName = AddPackage(10000605, "BadName", Kind::good, "pw");
  {
    std::lock_guard lock(mutex_);
    packages_[badName.appId].project = "../BadName";
  }
  const auto snapshot = [&](const Package* allowed) {
    std::set<std::string> names;
    for (const char* top : {"library", "home/config", "make", "client"}) {
      for (const auto& e : fs::recursive_directory_iterator(root_ / top)) {
        const std::string rel = fs::relative(e.path(), root_).string();
        if (rel.starts_with("library/download") || rel == "library/task.log" || rel == "library/apps" ||
            rel.starts_with("home/config"))
          continue;
        if (allowed && (rel.starts_with("library/apps/" + allowed->project) ||
                        rel == fmt::format("library/apps/app_{}.manifest", allowed->appId)))
          continue;
        names.insert(rel);
      }
    }
    return names;
  };
  Start();
  const auto before = snapshot(nullptr);
  EXPECT_EQ(Task(badName.appId), "1") << "a project that is not one folder name";
  for (const auto& p : refused) {
    // A refused torrent is refused at its start: at once when nothing else
    // downloads (9), else once its turn comes (queued, 0).
    const std::string code = Task(p.appId);
    if (p.kind == Kind::climbingTorrent && code == "9") continue;
    ASSERT_EQ(code, "0") << p.project;
  }
  ASSERT_EQ(Task(quoted.appId), "0");
  for (const auto& p : refused) {
    ASSERT_TRUE(Finished(p.appId)) << p.project << "\n" << Log();
    EXPECT_NE(Finishes(p.appId).front(), 1) << p.project;
    EXPECT_NE(Log().find(p.entry), std::string::npos) << "no log line names " << p.entry;
    EXPECT_NE(AppState(p.appId), "installed") << p.project;
    EXPECT_FALSE(fs::exists(Game(p))) << p.project;
    if (p.kind == Kind::climbingTorrent)
      EXPECT_EQ(Status(p.appId).first, "") << p.project << ": the refused task leaves the list";
    else
      EXPECT_TRUE(fs::exists(Archive(p))) << p.project << ": the archive is kept";
  }
  ASSERT_TRUE(Finished(quoted.appId)) << Log();
  EXPECT_EQ(Finishes(quoted.appId), std::vector<int>{1}) << Log();
  EXPECT_TRUE(Whole(quoted));
  std::vector<std::string> added, removed;
  const auto after = snapshot(&quoted);
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(removed));
  EXPECT_EQ(added, std::vector<std::string>{});
  EXPECT_EQ(removed, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(Library() / "BadName"));
  EXPECT_FALSE(fs::exists(Library() / "apps/BadName"));
  EXPECT_EQ(exit_.wait_for(0s), std::future_status::timeout) << "still running";
}

// Broken packages: a failure code (never 1), nothing installed, the
// archive kept; the queue moves on to the next game.
TEST_F(InstallEndToEnd, BrokenPackagesFailAndTheQueueMovesOn) {
  const std::vector<Package> broken = {
      AddPackage(10000701, "WrongPassword", Kind::good, "not-it", "the-password"),
      AddPackage(10000702, "CorruptVolume", Kind::corruptVolume, "pw"),
      AddPackage(10000703, "MissingVolume", Kind::missingVolume, "pw"),
  };
  const auto last = AddPackage(10000704, "AfterThem", Kind::good, "pw");
  Start();
  for (const auto& p : broken) ASSERT_EQ(Task(p.appId), "0");
  ASSERT_EQ(Task(last.appId), "0");
  for (const auto& p : broken) {
    ASSERT_TRUE(Finished(p.appId)) << p.project << "\n" << Log();
    EXPECT_NE(Finishes(p.appId).front(), 1) << p.project;
    EXPECT_NE(AppState(p.appId), "installed") << p.project;
    EXPECT_FALSE(fs::exists(Game(p))) << p.project;
    EXPECT_FALSE(fs::exists(Library() / "apps" / fmt::format("app_{}.manifest", p.appId))) << p.project;
    EXPECT_TRUE(fs::exists(Archive(p) / fmt::format("{}.7z.001", p.packageId))) << p.project;
    EXPECT_EQ(Status(p.appId).first, "") << p.project;
  }
  ASSERT_TRUE(Finished(last.appId)) << Log();
  EXPECT_EQ(Finishes(last.appId), std::vector<int>{1});
  EXPECT_TRUE(Whole(last));
  for (const auto& e : fs::directory_iterator(Library() / "apps"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "left behind: " << e.path();
}

TEST_F(InstallEndToEnd, AMissingExtractorFailsAndKeepsTheArchive) {
  const auto p = AddPackage(10000801, "NoTool", Kind::good, "pw");
  Start(fmt::format(R"(,"SevenZipPath":"{}")", (root_ / "no-such-7zz").string()));
  ASSERT_EQ(Task(p.appId), "0");
  ASSERT_TRUE(Finished(p.appId)) << Log();
  EXPECT_NE(Finishes(p.appId).front(), 1);
  EXPECT_NE(AppState(p.appId), "installed");
  EXPECT_FALSE(fs::exists(Game(p)));
  EXPECT_TRUE(fs::exists(Archive(p) / "801.7z.001"));
  EXPECT_NE(Log().find("extractor is missing"), std::string::npos);
}

// A full disk: the games folder is a small tmpfs in Ravo's own mount
// namespace.
TEST_F(InstallEndToEnd, AFullDiskFailsAndKeepsTheArchive) {
  const auto p = AddPackage(10000901, "FullDisk", Kind::slow, "pw");
  fs::create_directories(Library() / "apps");
  if (!test_support::small_volumes_allowed()) GTEST_SKIP() << "unshare -Urm with a tmpfs mount is not allowed here";
  Start("", test_support::on_small_volume(Library() / "apps", 4));
  ASSERT_EQ(Task(p.appId), "0");
  ASSERT_TRUE(Finished(p.appId)) << Log();
  EXPECT_NE(Finishes(p.appId).front(), 1);
  EXPECT_NE(AppState(p.appId), "installed");
  EXPECT_TRUE(fs::exists(Archive(p) / "901.7z.001"));
  EXPECT_NE(Log().find("the unpack failed"), std::string::npos);
}

// The extractor killed mid-unpack: a failure, no half game; "/reinstall"
// unpacks the kept package again, whole.
TEST_F(InstallEndToEnd, AKilledExtractorLeavesNoHalfGameAndReinstallUnpacksAgain) {
  const auto p = AddPackage(10001001, "KilledTool", Kind::slow, "pw");
  Start();
  EXPECT_EQ(Line(Post("/reinstall", R"({"appId":10001001})")), "19") << "nothing to unpack yet";
  ASSERT_EQ(Task(p.appId), "0");
  ASSERT_TRUE(UnpackPast(p.appId, 20)) << Log();
  const int tool = Extractor();
  ASSERT_GT(tool, 0);
  ::kill(tool, SIGKILL);
  ASSERT_TRUE(Finished(p.appId)) << Log();
  EXPECT_NE(Finishes(p.appId).front(), 1);
  ExpectNoHalfGame(p);
  EXPECT_FALSE(fs::exists(Game(p)));
  EXPECT_EQ(Line(Post("/reinstall", R"({"appId":10001001})")), "0") << Log();
  ASSERT_TRUE(Finished(p.appId, 2)) << Log();
  EXPECT_EQ(Finishes(p.appId).back(), 1) << Log();
  EXPECT_TRUE(Whole(p));
  EXPECT_EQ(AppState(p.appId), "installed");
}

// Ravo killed mid-unpack at fixed points: after the restart nothing is
// reported installed unless whole, and the unpack runs again by itself.
TEST_F(InstallEndToEnd, ARavoKilledMidUnpackUnpacksAgainAfterTheRestart) {
  const auto p = AddPackage(10001101, "KilledRavo", Kind::slow, "pw");
  Start();
  ASSERT_EQ(Task(p.appId), "0");
  for (double point : {1.0, 50.0}) {
    ASSERT_TRUE(UnpackPast(p.appId, point)) << point << "\n" << Log();
    Kill();
    EXPECT_FALSE(fs::exists(Game(p))) << "killed at " << point << "%";
    EXPECT_FALSE(fs::exists(Library() / "apps" / fmt::format("app_{}.manifest", p.appId)));
    Start();
    ExpectNoHalfGame(p);
  }
  ASSERT_TRUE(within(120s, [&] {
    const auto codes = Finishes(p.appId);
    return std::find(codes.begin(), codes.end(), 1) != codes.end();
  })) << Log();
  EXPECT_TRUE(Whole(p));
  EXPECT_EQ(AppState(p.appId), "installed");
}

// A hang-up mid-unpack quits without waiting for 7-Zip: the extractor is
// ended, Ravo exits within seconds, the user interface hears of an install
// that did not end installed, and the disk looks as after a kill, so the
// next start unpacks the package again, whole.
TEST_F(InstallEndToEnd, AQuitMidUnpackStopsTheExtractorAndTheNextStartInstallsWhole) {
  const auto p = AddPackage(10001201, "QuitMidUnpack", Kind::slow, "pw");
  Start();
  ASSERT_EQ(Task(p.appId), "0");
  ASSERT_TRUE(UnpackPast(p.appId, 1)) << Log();
  const int tool = Extractor();
  ASSERT_GT(tool, 0) << "no 7zz runs";
  ASSERT_NO_FATAL_FAILURE(QuitWith(SIGHUP, "mid-unpack"));
  EXPECT_TRUE(within(10s, [&] { return ::kill(tool, 0) != 0; })) << "7zz outlives the quit";
  EXPECT_EQ(Finishes(p.appId), std::vector<int>{0}) << "no failure push\n" << Log();
  EXPECT_NE(Log().find("stopped"), std::string::npos) << Log();
  EXPECT_FALSE(fs::exists(Game(p)));
  EXPECT_FALSE(fs::exists(Library() / "apps" / fmt::format("app_{}.manifest", p.appId)));
  EXPECT_NE(slurp(root_ / "home/data/Ravo/userdata/tasks_v2.dat").find(p.project), std::string::npos)
      << "the task is kept for the next start";

  Start();
  ExpectNoHalfGame(p);
  ASSERT_TRUE(within(120s, [&] { return Finishes(p.appId).size() >= 2; })) << Log();
  EXPECT_EQ(Finishes(p.appId), (std::vector<int>{0, 1})) << Log();
  EXPECT_TRUE(Whole(p));
  EXPECT_EQ(AppState(p.appId), "installed");
  for (const auto& e : fs::directory_iterator(Library() / "apps"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "left behind: " << e.path();
}

// A quit while a local folder is copied: Ravo ends within seconds, the user
// interface hears of the failure, and the game's folder holds what was
// copied (the last file cut short) and no manifest; the next start takes
// nothing up, and "/uninstallapp" leaves the part (no install is known
// there). A second copy writes every file anew, so the game is installed
// whole, and "/uninstallapp" then removes the folder. The player's own file
// in the folder survives until that uninstall.
TEST_F(InstallEndToEnd, AQuitMidCopyLeavesThePartUninstalledAndASecondCopyMakesItWhole) {
  const auto p = AddGame(10001301, "CopiedGame");
  const fs::path source = CopySource(p, 32);
  const auto whole = dltest::TreeHashes(source);
  if (!test_support::paced_reads_allowed(PACED_READS_PROGRAM)) GTEST_SKIP() << "no seccomp notification listener here";
  StartPaced();
  const fs::path game = CopiedGame(p), manifest = CopiedManifest(p), big = game / "data/big.pak";
  ASSERT_FALSE(game.empty()) << Log();
  dltest::WriteText(game / "saves/player.sav", "mine");
  ASSERT_EQ(CopyFrom(p, source), "0");
  ASSERT_TRUE(CopiedPast(big, 2)) << Log();
  EXPECT_EQ(Line(Get("/prequit")), "0") << "a copy is no task";
  EXPECT_EQ(Status(p.appId).first, "") << "a copy is no task";
  ASSERT_NO_FATAL_FAILURE(QuitWith(SIGTERM, "mid-copy"));
  EXPECT_EQ(Finishes(p.appId), std::vector<int>{1}) << "no failure push\n" << Log();
  EXPECT_NE(Log().find("the copy from " + source.string() + "/ stopped"), std::string::npos) << Log();
  EXPECT_LT(fs::file_size(big), fs::file_size(source / "data/big.pak")) << "the quit came after the copy";
  EXPECT_FALSE(fs::exists(manifest));
  const auto left = dltest::TreeHashes(game);
  EXPECT_EQ(left.count("saves/player.sav"), 1u);

  Start();
  EXPECT_EQ(Status(p.appId).first, "") << "a copy keeps no task";
  EXPECT_NE(AppState(p.appId), "installed");
  Post("/uninstallapp", fmt::format(R"({{"appId":{}}})", p.appId));
  ASSERT_TRUE(within(30s, [&] { return Pushes("/unInstallAppFinish") == 1; })) << Log();
  EXPECT_EQ(dltest::TreeHashes(game), left) << "the part copied changed without a copy";
  EXPECT_EQ(Finishes(p.appId), std::vector<int>{1}) << "the start took the copy up";

  ASSERT_EQ(CopyFrom(p, source), "0");
  ASSERT_TRUE(Finished(p.appId, 2)) << Log();
  EXPECT_EQ(Finishes(p.appId), (std::vector<int>{1, 4})) << Log();
  auto copied = dltest::TreeHashes(game);
  EXPECT_EQ(copied.erase("saves/player.sav"), 1u);
  EXPECT_EQ(copied, whole) << "the second copy is not whole";
  EXPECT_TRUE(fs::exists(manifest));
  EXPECT_EQ(AppState(p.appId), "installed");
  Post("/uninstallapp", fmt::format(R"({{"appId":{}}})", p.appId));
  ASSERT_TRUE(within(30s, [&] { return Pushes("/unInstallAppFinish") == 2; })) << Log();
  EXPECT_FALSE(fs::exists(game)) << Log();
  EXPECT_FALSE(fs::exists(manifest));
}

// A quit through "/dellistener" (here naming an address never registered, so
// the user interface's listener stays) during an install tells no listener:
// the quit comes as an event, and events wait while it runs. What lies on
// disk is what any quit leaves.
TEST_F(InstallEndToEnd, AQuitThroughDellistenerMidCopyTellsNoListener) {
  const auto p = AddGame(10001302, "LeftGame");
  const fs::path source = CopySource(p, 32);
  if (!test_support::paced_reads_allowed(PACED_READS_PROGRAM)) GTEST_SKIP() << "no seccomp notification listener here";
  StartPaced();
  const fs::path big = CopiedGame(p) / "data/big.pak", manifest = CopiedManifest(p);
  ASSERT_EQ(CopyFrom(p, source), "0");
  ASSERT_TRUE(CopiedPast(big, 2)) << Log();
  EXPECT_EQ(Line(Post("/dellistener", R"({"listener":"http://127.0.0.1","port":1})")), "1");
  ASSERT_EQ(exit_.wait_for(60s), std::future_status::ready) << Log();
  EXPECT_EQ(exit_.get(), 0) << Log();
  EXPECT_TRUE(Finishes(p.appId).empty()) << Log();
  EXPECT_NE(Log().find("1 stopped install(s) not told"), std::string::npos) << Log();
  EXPECT_LT(fs::file_size(big), fs::file_size(source / "data/big.pak")) << "the quit came after the copy";
  EXPECT_FALSE(fs::exists(manifest));
}

}  // namespace
