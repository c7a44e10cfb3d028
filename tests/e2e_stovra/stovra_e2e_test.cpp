// Stovra run as a program: uploads and downloads against the fake object
// store, credentials and reports through a fake local API, and its exit
// codes and reports for bad command lines, missing folders and objects,
// refused credentials and hostile archives.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <random>
#include <signal.h>
#include <sstream>
#include <thread>

#include "foundation/json.h"
#include "foundation/text.h"
#include "foundation/url.h"
#include "gameservices/folder_zip.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "platform/window_endpoint.h"
#include "tests/fake_object_store/fake_object_store.h"
#include "tests/support/folder_snapshot.h"
#include "tests/support/temp_home.h"
#include "webapi/cipher.h"

namespace fs = std::filesystem;
using fake::Reply;

namespace {

constexpr std::uint64_t kApp = 4294967296ULL;   // ids above 32 bits travel in full
constexpr std::uint64_t kUser = 8589934593ULL;
// The object key Stovra is expected to use: both ids written in full decimal between fixed
// segments. Because the fake store serves this exact key, a run that shortened either id would
// look for a key the store does not hold.
const std::string kKey = "savedata/4294967296/8589934593/savedata.zip";

using test_support::read_file;
using test_support::snapshot;
using test_support::write_file;

// Each test gets a throw-away home, a fake object store kept under it and a fake local API. Every
// run's requests and reports can be read back from the fakes afterwards.
class StovraTest : public ::testing::Test {
 protected:
  // The API is created first because `write_config` needs its port. The progress route answers
  // with an empty JSON object, so every report a run sends is accepted.
  void SetUp() override {
    api_ = std::make_unique<fake::FakePlatform>(local_api_options());
    api_->on("POST", "/remotestorageprogress", Reply::json("{}"));
    store_.serve(kKey);
    give_credentials();
    write_config(api_->port());
  }

  // The local API speaks plain HTTP and keeps its files under `<root>/api`.
  fake::Options local_api_options() {
    fake::Options o;
    o.https = false;
    o.folder = home_.root() / "api";
    return o;
  }

  // A small time scale makes the failure cases' time-outs come quickly.
  void write_config(int port, double time_scale = 0.05) {
    // Writes the port, permission for plain HTTP to the object store, and the time scale.
    // `RAVO_CONFIG` then points the program at this file. Calling it again rewrites the file, as
    // the window-port and unzip tests do.
    write_file(home_.root() / "ravo.json", "{\"LocalApiPort\":" + std::to_string(port) +
                                               ",\"ObjectStoreAllowHttp\":1,\"TimeScale\":" +
                                               std::to_string(time_scale) + "}");
    home_.set("RAVO_CONFIG", home_.root() / "ravo.json");
  }

  // Answers `/oss` with `resultCode` 1 and the fake store's key id, secret, endpoint, bucket and
  // security token. Only the token goes through `json::escape`. The failure loop calls this again
  // before each case.
  void give_credentials() {
    api_->on("POST", "/oss",
             Reply::json(R"({"resultCode":1,"result":{"accessKeyId":")" + store_.key_id() + R"(","accessKeySecret":")" +
                         store_.secret() + R"(","ossEndpoint":")" + store_.endpoint() + R"(","bucketName":")" +
                         store_.bucket() + R"(","securityToken":")" + Trel::json::escape(store_.token()) + "\"}}"));
  }

  // Stovra with the arguments and this standard input (the run's secrets).
  std::optional<int> run(const std::vector<std::string>& args, const std::string& input = kInput) {
    // `argv[0]` is the built program. The result is compared directly with exit codes, and an
    // empty optional equals none of them.
    std::vector<std::string> argv{STOVRA_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::spawn_options options;
    options.stdin_text = input;
    return platform::start_and_wait(argv, options, std::chrono::seconds(60));
  }

  // The token is passed as `-`, so it is read from standard input; a real token on the command
  // line exits 1. The path is URL-encoded because it can hold spaces, as in "My Game/Save Data".
  // Type 1 uploads and type 2 downloads.
  std::vector<std::string> transfer_args(const fs::path& folder, int type) {
    return {"--appId=" + std::to_string(kApp), "--ravoId=" + std::to_string(kUser), "--token=-",
            "--targetPath=" + Trel::url_encode(folder.string()), "--targetType=" + std::to_string(type)};
  }

  // The token holds a double quote so that the escaping of the `/oss` body can be checked. The
  // nonce line is the ticket that the report must echo.
  static inline const std::string kInput = "token=tok\"en\nnonce=run-ticket-1\n";

  // The one report Stovra sent.
  Trel::json_document report_doc(std::string& body) {
    // Collects every request to the progress route and expects exactly one. If there is none, the
    // body is empty and the document is parsed from "". The body is returned through the argument
    // so that tests can also match raw text.
    std::vector<fake::Request> reports;
    for (auto& r : api_->requests())
      if (r.path == "/remotestorageprogress") reports.push_back(r);
    EXPECT_EQ(reports.size(), 1u);
    body = reports.empty() ? "" : reports.front().body;
    return Trel::json_document(body);
  }
  // Stays -1 if `get_int` does not set it, so a missing report or field never matches a real
  // status.
  int reported_status() {
    std::string body;
    auto doc = report_doc(body);
    std::int32_t status = -1;
    doc.get_int("status", status);
    return status;
  }
  // Counts credential requests; each comparison adds 0 or 1.
  std::size_t credential_requests() {
    std::size_t n = 0;
    for (auto& r : api_->requests()) n += r.path == "/oss";
    return n;
  }

  // `home_` must stay declared before `store_`, since members are built in declaration order and
  // `store_`'s initializer reads `home_.root()`.
  test_support::temp_home home_;
  fake::FakeObjectStore store_{home_.root() / "store"};
  std::unique_ptr<fake::FakePlatform> api_;
  // Where a run keeps its copy of the archive, under the home's share folder with the app id, then
  // the user id, as folders.
  const fs::path cache_archive_ =
      home_.home() / ".local/share/Ravo/cache/4294967296/8589934593/savedata.zip";
};

TEST_F(StovraTest, UploadInOneHomeDownloadInAnotherGivesTheSameFolder) {
  const fs::path save_a = home_.root() / "a/Documents/My Game/Save Data";
  // 300000 bytes, so the archive holds a real compressed entry.
  write_file(save_a / "slot1.sav", std::string(300000, 's'));
  write_file(save_a / "profiles/p1.json", "{\"level\":12}");
  // An empty folder, so the round trip also has to carry a folder with no files.
  fs::create_directories(save_a / "empty");

  ASSERT_EQ(run(transfer_args(save_a, 1)), 0);
  const auto object = store_.object(kKey);
  ASSERT_TRUE(object);
  std::string body;
  auto doc = report_doc(body);
  // `rfind` with position 0 checks that the body starts with this text. That fixes the field order
  // and shows both ids as full numbers.
  EXPECT_EQ(body.rfind(R"({"ravoId":8589934593,"appId":4294967296,"status":8,"statusStr":"UploadCompleted","percent":100,"fileType":"save","checksum":")", 0), 0u) << body;
  std::string checksum;
  doc.get_string("checksum", checksum);
  std::uint64_t packed = 0;
  // The modification time is read as a 64-bit value and must be set.
  doc.get_uint64("fileModifyTime", packed);
  EXPECT_GT(packed, 0u);
  // The checksum must be the MD5 of the bytes the store holds, written as 32 hex digits.
  write_file(home_.root() / "object.zip", *object);
  EXPECT_EQ(checksum, Md5HexOfFile((home_.root() / "object.zip").string()));
  EXPECT_EQ(checksum.size(), 32u);
  // The token goes to the client core as a JSON string, escaped.
  const auto oss = api_->requests().front();
  EXPECT_EQ(oss.body, R"({"ravoId":8589934593,"token":"tok\"en","key":"rs"})");

  // Cleared so that `report_doc` sees only the download's report.
  api_->clear_requests();
  const fs::path save_b = home_.root() / "b/Documents/My Game/Save Data";
  ASSERT_EQ(run(transfer_args(save_b, 2)), 0);
  EXPECT_EQ(reported_status(), 12);
  EXPECT_EQ(snapshot(save_b), snapshot(save_a));
  // Every signed request the two runs made was accepted by the store.
  EXPECT_EQ(store_.refused_signatures(), 0);
}

TEST_F(StovraTest, DownloadKeepsTheReplacedFolderAndLocalExtras) {
  write_file(home_.root() / "src/save/a", "cloud a");
  // The archive is made from a folder named `save`, like the target. Downloading it replaces `a`,
  // keeps the local-only `extra`, and leaves the old `a` in `save.bak`.
  ASSERT_TRUE(FolderZip::ZipFolder((home_.root() / "src/save").string(), (home_.root() / "s.zip").string()));
  store_.put_object(kKey, read_file(home_.root() / "s.zip"));
  const fs::path save = home_.root() / "game/save";
  write_file(save / "a", "local a");
  write_file(save / "extra", "local only");
  ASSERT_EQ(run(transfer_args(save, 2)), 0);
  EXPECT_EQ(reported_status(), 12);
  EXPECT_EQ(read_file(save / "a"), "cloud a");
  EXPECT_EQ(read_file(save / "extra"), "local only");
  EXPECT_EQ(read_file(home_.root() / "game/save.bak/a"), "local a");
}

TEST_F(StovraTest, FailuresReportTheirStatusAndTouchNothing) {
  const fs::path save = home_.root() / "game/save";
  // Builds a deflated archive with exactly the given entry names and contents through minizip and
  // returns its bytes. This lets cases put names into archives that `ZipFolder` would not produce.
  const auto zip_of = [&](std::vector<std::pair<std::string, std::string>> entries) {
    const fs::path p = home_.root() / "hostile.zip";
    zipFile z = zipOpen64(p.c_str(), APPEND_STATUS_CREATE);
    for (auto& [name, content] : entries) {
      zip_fileinfo info{};
      zipOpenNewFileInZip(z, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9);
      zipWriteInFileInZip(z, content.data(), static_cast<unsigned>(content.size()));
      zipCloseFileInZip(z);
    }
    zipClose(z, nullptr);
    return read_file(p);
  };
  // `asks_credentials` says whether one `/oss` request is expected: a missing folder fails before
  // any is made. `input` is appended to `kInput`, for example a `checksum=` line.
  struct Case {
    const char* what;
    int type;
    std::function<void()> script;
    int status;
    bool asks_credentials;
    std::string input = "";  // more standard input
  } cases[] = {
      {"upload of a missing folder", 1, [&] { fs::remove_all(save); }, 13, false},
      {"no credentials", 1, [&] { api_->on("POST", "/oss", Reply::json(R"({"resultCode":0})")); }, 0, true},
      {"credentials refused", 2, [&] { api_->on("POST", "/oss", Reply::json(R"({"result":0})", 403)); }, 0, true},
      {"storage refuses the upload", 1, [&] { store_.next("PUT", kKey, Reply::text("<Error><Code>AccessDenied</Code></Error>", 403)); }, 13, true},
      {"missing object", 2, [] {}, 14, true},
      {"download cut", 2, [&] { store_.put_object(kKey, "x"); store_.next("GET", kKey, Reply::cut(std::string(1 << 20, 'z'))); }, 14, true},
      {"html page as the object", 2, [&] { store_.put_object(kKey, "<html>oops</html>"); }, 16, true},
      {"entry beside the folder", 2, [&] { store_.put_object(kKey, zip_of({{"save/", ""}, {"other/x", "evil"}})); }, 16, true},
      {"entry climbing out", 2, [&] { store_.put_object(kKey, zip_of({{"save/../../x", "evil"}})); }, 16, true},
      {"absolute entry", 2, [&] { store_.put_object(kKey, zip_of({{"/tmp/x", "evil"}})); }, 16, true},
      {"archive other than the record's", 2, [&] { store_.put_object(kKey, zip_of({{"save/a", "other"}})); }, 15, true,
       "checksum=0123456789ABCDEF0123456789ABCDEF\n"},
      {"bytes other than the storage's ETag", 2,
       [&] {
         // The body is a valid archive, but the quoted ETag names a digest other than these bytes;
         // the run reports 15.
         fake::Reply changed = Reply::text(zip_of({{"save/a", "changed"}}), 200, "application/octet-stream");
         changed.headers["ETag"] = "\"0123456789ABCDEF0123456789ABCDEF\"";
         store_.next("GET", kKey, changed);
       },
       15, true},
      {"storage kept other bytes than sent", 1,
       [&] {
         // The PUT answers 200 with an ETag other than the uploaded archive's digest, which is
         // reported as 13.
         fake::Reply stored = Reply::text("", 200);
         stored.headers["ETag"] = "\"0123456789ABCDEF0123456789ABCDEF\"";
         store_.next("PUT", kKey, stored);
       },
       13, true},
  };
  // Each case starts from the same state: answering credentials, no recorded requests, a local
  // `keep` file and an old cached archive. The snapshot is taken after the script, so a case's own
  // removal of the folder is the baseline.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    give_credentials();
    api_->clear_requests();
    write_file(save / "keep", "local");
    write_file(cache_archive_, "previous archive");
    c.script();
    const auto before = snapshot(home_.root() / "game");
    // Every case exits with 3, whatever status it reports.
    ASSERT_EQ(run(transfer_args(save, c.type), kInput + c.input), 3);
    EXPECT_EQ(reported_status(), c.status);
    EXPECT_EQ(credential_requests(), c.asks_credentials ? 1u : 0u);
    EXPECT_EQ(snapshot(home_.root() / "game"), before);
    // The place `save/../../x` would reach: unpacked beside `game/save`, it resolves to
    // `game/save/../../x`, which is `<root>/x`. `game/other` is where the entry beside the folder
    // would land.
    EXPECT_FALSE(fs::exists(home_.root() / "x"));
    EXPECT_FALSE(fs::exists(home_.root() / "game/other"));
    // A download that did not arrive whole never replaces the cached archive.
    if (c.type == 2 && c.status == 14) {
      EXPECT_EQ(read_file(cache_archive_), "previous archive");
    }
  }
}

// Each bad command line exits 1. Names are matched by exact letter case. `99999999999999999999999`
// is above 2^64−1 (about 1.8×10^19), so it cannot fit a 64-bit id.
TEST_F(StovraTest, CommandLineExitCodes) {
  const std::string path = "--targetPath=" + Trel::url_encode((home_.root() / "save").string());
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {"no targetType", {"--appId=1", "--ravoId=2", "--token=t", path}, 1},
      {"wrong letter case", {"--appid=1", "--ravoId=2", "--token=t", path, "--targetType=1"}, 1},
      {"unknown target type", {"--appId=1", "--ravoId=2", "--token=t", path, "--targetType=3"}, 1},
      {"hostile number", {"--appId=99999999999999999999999", "--ravoId=2", "--token=t", path, "--targetType=1"}, 1},
      {"very long token", {"--appId=1", "--ravoId=2", "--token=" + std::string(100000, 't'), path, "--targetType=9"}, 1},
      {"token on the command line", {"--appId=1", "--ravoId=2", "--token=t", path, "--targetType=1"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c.args), c.code);
  }
  // Valid arguments, so each failure below comes only from standard input.
  const std::vector<std::string> good{"--appId=1", "--ravoId=2", "--token=-", path, "--targetType=1"};
  const std::pair<const char*, std::string> inputs[] = {
      {"nothing on standard input", ""},
      {"no token line", "nonce=n\nchecksum=c\n"},
      {"empty token", "token=\n"},
  };
  for (const auto& [what, input] : inputs) {
    SCOPED_TRACE(what);
    EXPECT_EQ(run(good, input), 1);
  }
  // More than a run's input can be: refused before anything is read into use.
  std::string command = "(printf 'token='; head -c 6000 /dev/zero | tr '\\000' t) | '" STOVRA_PROGRAM "'";
  // The shell pipes `token=` followed by 6000 `t` bytes and no line feed (6006 bytes in all). Each
  // argument is single-quoted, because the path is URL-encoded but may hold characters the shell
  // would split on.
  for (const auto& a : good) command += " '" + a + "'";
  EXPECT_EQ(platform::start_and_wait({"/bin/sh", "-c", command}, {}, std::chrono::seconds(60)), 1);
  // Refused before any request reached the local API.
  EXPECT_EQ(api_->request_count(), 0u);
}

TEST_F(StovraTest, ASecondRunForTheSameGameEndsAtOnce) {
  // Holds the lock a run for this app would take. While it is held, the run exits with 2 before
  // contacting the API or the store.
  platform::instance_lock held("6AE986AC2D4F1AE414628B8BD3A3C434_" + std::to_string(kApp));
  ASSERT_TRUE(held.owned());
  write_file(home_.root() / "save/a", "1");
  EXPECT_EQ(run(transfer_args(home_.root() / "save", 1)), 2);
  EXPECT_EQ(api_->request_count(), 0u);
  EXPECT_FALSE(store_.object(kKey));
}

TEST_F(StovraTest, AsksTheClientCoresWindowForThePort) {
  fake::RefusingPort nobody;
  // Stovra must fall back to asking the window: only message 0x8823 gets the real port, and every
  // other message gets 0.
  write_config(nobody.port());  // the configured port answers nothing
  const int real_port = api_->port();
  platform::window_server window("SornRavoUIMainFrame", [real_port](const platform::window_message& m) -> std::int64_t {
    return m.message == 0x8823 ? real_port : 0;
  });
  ASSERT_TRUE(window.valid()) << window.error();
  // The window's message loop runs on its own thread while the run blocks this one. It is stopped
  // and joined before the asserts so the thread never outlives the window.
  std::thread pump([&] { window.run(); });
  write_file(home_.root() / "save/a", "1");
  const auto code = run(transfer_args(home_.root() / "save", 1));
  window.quit();
  pump.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(reported_status(), 8);
}

}  // namespace

namespace {

TEST_F(StovraTest, SecretsFromStandardInputAndTheTicketInTheReport) {
  write_file(home_.root() / "save/a", "1");
  // A CRLF line end and an unknown key are tolerated. The report carries the nonce but never the
  // token.
  ASSERT_EQ(run(transfer_args(home_.root() / "save", 1), "token=secret-token\r\nunknown=x\nnonce=0a1b\n"), 0);
  EXPECT_EQ(api_->requests().front().body, R"({"ravoId":8589934593,"token":"secret-token","key":"rs"})");
  std::string body;
  auto doc = report_doc(body);
  std::string nonce;
  doc.get_string("nonce", nonce);
  EXPECT_EQ(nonce, "0a1b");
  EXPECT_EQ(body.find("secret-token"), std::string::npos);

  // A download whose archive is the one the record names (letter case aside) unpacks.
  std::string checksum;
  doc.get_string("checksum", checksum);
  api_->clear_requests();
  const fs::path other = home_.root() / "other/save";
  // The record's checksum is given in lower case and still matches.
  ASSERT_EQ(run(transfer_args(other, 2), kInput + "checksum=" + Trel::to_lower(checksum) + "\n"), 0);
  EXPECT_EQ(reported_status(), 12);
  EXPECT_EQ(read_file(other / "a"), "1");
}

}  // namespace

namespace {

// Stovra killed (-9) at random moments of downloads and uploads, over and
// over: the save folder is then wholly the old or wholly the new one, the
// cloud copy is the old object or the whole new one, and the cached archive
// is absent or whole.
TEST_F(StovraTest, AKillAtAnyMomentLeavesWholeFoldersAndWholeArchives) {
  const fs::path save = home_.root() / "game/save";
  const fs::path made = home_.root() / "made/save";
  // A fixed seed makes the data and the kill moments the same on every run.
  std::mt19937 random(12345);
  const auto fill = [&](const fs::path& folder, char salt) {
    fs::remove_all(folder);
    // 200 files of 8000+i bytes spread over `slot0`–`slot9`, with every seventh byte random, plus
    // 4 MiB in `big.dat`. This keeps the runs long enough to be caught mid-way.
    for (int i = 0; i < 200; ++i) {
      std::string bytes(8000 + i, salt);
      for (std::size_t k = 0; k < bytes.size(); k += 7) bytes[k] = static_cast<char>(random());
      write_file(folder / ("slot" + std::to_string(i % 10)) / ("part" + std::to_string(i) + ".sav"), bytes);
    }
    write_file(folder / "big.dat", std::string(4 << 20, salt));
  };
  fill(made, 'n');
  ASSERT_TRUE(FolderZip::ZipFolder(made.string(), (home_.root() / "new.zip").string()));
  const std::string new_archive = read_file(home_.root() / "new.zip");
  fill(home_.root() / "old/save", 'o');
  const auto old_snapshot = snapshot(home_.root() / "old/save");
  const auto new_snapshot = snapshot(made);
  const std::string old_object = "an older cloud copy";

  // Runs Stovra and kills it after `delay` (if it still runs); how long it took.
  const auto run_killed = [&](const fs::path& folder, int type, std::chrono::microseconds delay) {
    std::vector<std::string> argv{STOVRA_PROGRAM};
    for (auto& a : transfer_args(folder, type)) argv.push_back(a);
    platform::spawn_options options;
    options.stdin_text = kInput;
    const auto start = std::chrono::steady_clock::now();
    const int pid = platform::spawn(argv, options).pid;
    EXPECT_GT(pid, 0);
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    platform::child_watcher::instance().watch(pid, [ended](bool, int) { ended->set_value(); });
    if (done.wait_for(delay) != std::future_status::ready) ::kill(pid, SIGKILL);
    EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  };
  // The folder to start from; the archive a whole run leaves behind (an
  // upload's depends on the copy's file times).
  const auto reset = [&](bool download) {
    fs::remove_all(home_.root() / "game");
    fs::create_directories(save.parent_path());
    fs::copy(download ? home_.root() / "old/save" : made, save, fs::copy_options::recursive);
    fs::remove(cache_archive_);
    store_.put_object(kKey, download ? new_archive : old_object);
    if (download) return new_archive;
    EXPECT_TRUE(FolderZip::ZipFolder(save.string(), (home_.root() / "expected.zip").string()));
    return read_file(home_.root() / "expected.zip");
  };

  for (const bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "upload");
    reset(download);
    // One uninterrupted run measures how long a whole run takes and must reach the new folder.
    const auto whole = run_killed(save, download ? 2 : 1, std::chrono::seconds(60));
    ASSERT_EQ(snapshot(save), new_snapshot);
    for (int trial = 0; trial < 10; ++trial) {
      // The delay is drawn from 0 up to 1.2 times the whole run; for a 500000 µs run that is up to
      // 600000 µs. Some trials therefore end before the kill.
      const std::chrono::microseconds delay(std::uniform_int_distribution<long>(0, whole.count() * 6 / 5)(random));
      SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us");
      const std::string whole_archive = reset(download);
      run_killed(save, download ? 2 : 1, delay);
      const auto now = snapshot(save);
      EXPECT_TRUE(now == old_snapshot || now == new_snapshot) << now.size() << " files";
      const auto object = store_.object(kKey);
      EXPECT_TRUE(object == old_object || object == whole_archive);
      if (fs::exists(cache_archive_)) {
        EXPECT_TRUE(read_file(cache_archive_) == whole_archive);
      }
      // An upload never changes the local folder, so the folder stays new.
      if (!download) {
        EXPECT_EQ(now, new_snapshot);
      }
    }
  }
}

}  // namespace

namespace {

// Stovra killed while it unzips a download: the hidden copy it was filling
// stays beside the save, and the next download of that save removes it.
TEST_F(StovraTest, TheCopyOfADownloadKilledWhileUnzippingGoesWithTheNextDownload) {
  // Nothing here waits for a time-out, and 48 MiB under the sanitizers on a
  // busy machine can pause longer than the scaled ones.
  write_config(api_->port(), 1.0);
  // 48 files of 1 MiB random bytes barely compress, so unzipping lasts long enough to be caught.
  const fs::path made = home_.root() / "made/save";
  std::mt19937 random(7);
  for (int i = 0; i < 48; ++i) {
    std::string bytes(1 << 20, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    write_file(made / ("part" + std::to_string(i) + ".sav"), bytes);
  }
  ASSERT_TRUE(FolderZip::ZipFolder(made.string(), (home_.root() / "new.zip").string()));
  store_.put_object(kKey, read_file(home_.root() / "new.zip"));
  const fs::path game = home_.root() / "game";
  const fs::path save = game / "save";
  write_file(save / "part0.sav", "local");
  // Lists the hidden `.save.restore…` copies beside the save.
  const auto copies = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(game))
      if (e.path().filename().string().starts_with(".save.restore")) found.push_back(e.path().filename().string());
    return found;
  };

  // Killed as soon as its copy shows; a run that ends first is tried again.
  for (int attempt = 0; attempt < 20 && copies().empty(); ++attempt) {
    std::vector<std::string> argv{STOVRA_PROGRAM};
    for (auto& a : transfer_args(save, 2)) argv.push_back(a);
    platform::spawn_options options;
    options.stdin_text = kInput;
    const int pid = platform::spawn(argv, options).pid;
    ASSERT_GT(pid, 0);
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    platform::child_watcher::instance().watch(pid, [ended](bool, int) { ended->set_value(); });
    // Polls every millisecond until a copy appears or the run ends, then kills it.
    while (copies().empty() && done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    ::kill(pid, SIGKILL);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // No copy was caught, so the run finished or failed first. The save and its `.bak` are reset
    // before the next attempt.
    if (copies().empty()) {
      fs::remove_all(save);
      fs::remove_all(game / "save.bak");
      write_file(save / "part0.sav", "local");
    }
  }
  ASSERT_EQ(copies().size(), 1u) << "no run was caught while it unzipped";

  api_->clear_requests();
  // The next download must remove the leftover copy and still unpack the whole archive.
  ASSERT_EQ(run(transfer_args(save, 2)), 0);
  EXPECT_EQ(reported_status(), 12);
  EXPECT_TRUE(copies().empty());
  EXPECT_EQ(snapshot(save), snapshot(made));
}

}  // namespace
