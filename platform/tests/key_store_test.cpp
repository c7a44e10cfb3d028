/*
 * Tests key_store, a file-backed SQL store of registry-like values addressed by root, key path and
 * value name. Names match without letter case and with loose backslashes, while values are kept
 * byte for byte. Oversized values and unwritable files are refused. The peer program reads and
 * writes the same file from other processes, including six writers racing on one fresh file.
 * for_user picks its file from the config folder.
 */
#include "platform/key_store.h"

#include "platform/tests/child_programs.h"

namespace {
using platform::key_store;
using result = key_store::write_result;

class KeyStore : public ::testing::Test {
 protected:
  test_support::temp_home home;
  // The store folder does not exist yet, so the first write must create it.
  std::filesystem::path file = home.root() / "store/registry.db";
};

TEST_F(KeyStore, NamesWithoutLetterCaseValuesExact) {
  key_store store(file);
  EXPECT_EQ(store.set("HKEY_CURRENT_USER", "SOFTWARE\\Ravo\\Ravo", "Path", "/opt/Ravo/Ravo"), result::written);
  // Lookups ignore letter case and leading, trailing or doubled backslashes in the key path.
  // Another root is a different key, so it finds nothing.
  EXPECT_EQ(store.get("hkey_current_user", "software\\RAVO\\ravo\\", "PATH"), "/opt/Ravo/Ravo");
  EXPECT_EQ(store.get("HKEY_CURRENT_USER", "\\SOFTWARE\\\\Ravo\\Ravo", "Path"), "/opt/Ravo/Ravo");
  EXPECT_EQ(store.get("HKEY_LOCAL_MACHINE", "SOFTWARE\\Ravo\\Ravo", "Path"), std::nullopt);

  // The same value stored under names in other letter case counts as unchanged. A value that
  // differs only in case counts as written, because values compare exactly.
  EXPECT_EQ(store.set("HKEY_CURRENT_USER", "software\\ravo\\ravo", "path", "/opt/Ravo/Ravo"), result::unchanged);
  EXPECT_EQ(store.set("HKEY_CURRENT_USER", "software\\ravo\\ravo", "path", "/opt/ravo/ravo"), result::written);
  EXPECT_EQ(store.get("HKEY_CURRENT_USER", "SOFTWARE\\Ravo\\Ravo", "Path"), "/opt/ravo/ravo");

  EXPECT_TRUE(store.remove("HKEY_CURRENT_USER", "SOFTWARE\\Ravo\\Ravo", "PATH"));
  EXPECT_EQ(store.get("HKEY_CURRENT_USER", "SOFTWARE\\Ravo\\Ravo", "Path"), std::nullopt);
}

TEST_F(KeyStore, TextIsDataNotSql) {
  key_store store(file);
  // Quotes and statement text are stored as plain data. A value with an embedded zero byte comes
  // back with all three bytes, not cut off at the zero.
  const std::string odd = "x'); DROP TABLE registry_values; --";
  EXPECT_EQ(store.set(odd, odd, odd, odd), result::written);
  EXPECT_EQ(store.get(odd, odd, odd), odd);
  std::string with_zero("a\0b", 3);
  EXPECT_EQ(store.set("HKEY_CURRENT_USER", "k", "zero", with_zero), result::written);
  EXPECT_EQ(store.get("HKEY_CURRENT_USER", "k", "zero"), with_zero);
}

TEST_F(KeyStore, RefusesOversizedValuesAndUnwritableFiles) {
  key_store store(file);
  // A value one byte over kMaxValueBytes is refused with too_large, and nothing is stored for it.
  EXPECT_EQ(store.set("HKEY_CURRENT_USER", "k", "big", std::string(key_store::kMaxValueBytes + 1, 'x')),
            result::too_large);
  EXPECT_EQ(store.get("HKEY_CURRENT_USER", "k", "big"), std::nullopt);

  std::filesystem::create_directories(home.root() / "blocked");
  std::ofstream(home.root() / "blocked/file") << "not a folder";
  // The store's folder path passes through a regular file, so the folder cannot be made. set
  // reports failed and get finds nothing.
  key_store broken(home.root() / "blocked/file/registry.db");
  EXPECT_EQ(broken.set("HKEY_CURRENT_USER", "k", "n", "v"), result::failed);
  EXPECT_EQ(broken.get("HKEY_CURRENT_USER", "k", "n"), std::nullopt);
}

TEST_F(KeyStore, AnotherProcessSeesTheValues) {
  key_store store(file);
  ASSERT_EQ(store.set("HKEY_CLASSES_ROOT", "pelmo", "", "URL:pelmo"), result::written);
  // The peer prints the value it found to standard output. The root and key are given in other
  // letter case, and the value name is empty. Exit code 3 means nothing was found.
  auto read = test_support::run_peer({"get-key", file.string(), "hkey_classes_root", "PELMO", ""});
  ASSERT_TRUE(read.started);
  EXPECT_EQ(read.exit_code, 0);
  EXPECT_EQ(read.output, "URL:pelmo");

  auto write = test_support::run_peer({"set-key", file.string(), "HKEY_LOCAL_MACHINE", "SOFTWARE\\X", "V", "from peer"});
  EXPECT_EQ(write.exit_code, 0);
  EXPECT_EQ(store.get("HKEY_LOCAL_MACHINE", "software\\x", "v"), "from peer");

  auto missing = test_support::run_peer({"get-key", file.string(), "HKEY_USERS", "nothing", "here"});
  EXPECT_EQ(missing.exit_code, 3);
}

// Each peer writes its own key and value into the same file. Every peer must exit 0 exactly once,
// and afterwards all six values must read back.
TEST_F(KeyStore, ProcessesCreatingAndWritingAtOnceAllSucceed) {
  // Every writer finds a fresh file: creating the table and switching to WAL race too.
  constexpr int kWriters = 6;
  std::vector<std::unique_ptr<test_support::exit_reports>> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(std::make_unique<test_support::exit_reports>());
    ASSERT_TRUE(platform::start({test_support::peer_program().string(), "set-key", file.string(), "HKEY_CURRENT_USER",
                                 "SOFTWARE\\Ravo\\Apps\\" + std::to_string(i), "Path", "/games/" + std::to_string(i)},
                                {}, writers.back()->callback()));
  }
  // settle waits for the first report and then checks that no second report followed.
  for (auto& w : writers) EXPECT_EQ(w->settle(), (test_support::exit_reports::outcome{{true, 0}}));
  key_store store(file);
  for (int i = 0; i < kWriters; ++i)
    EXPECT_EQ(store.get("HKEY_CURRENT_USER", "software\\ravo\\apps\\" + std::to_string(i), "path"),
              "/games/" + std::to_string(i));
}

TEST_F(KeyStore, UserStoreFollowsTheConfigFolder) {
  // The second call returns a store equal to the first one. Changing XDG_CONFIG_HOME moves the
  // store to a file under the new folder.
  auto first = key_store::for_user();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->file(), home.home() / ".config/Ravo/registry.db");
  EXPECT_EQ(key_store::for_user(), first);
  home.set("XDG_CONFIG_HOME", home.root() / "other");
  EXPECT_EQ(key_store::for_user()->file(), home.root() / "other/Ravo/registry.db");
}

}  // namespace
