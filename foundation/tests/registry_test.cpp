/*
 * Tests the registry helpers, with each test given its own temporary home so values from one test
 * are not seen by the next. Values are kept per root, and key and value names compare without
 * regard to case. A root given by name must be spelled in full and in upper case. A write that
 * would not fit the read buffer is refused. A URL scheme counts as registered only when its open
 * command names the given program exactly.
 */
#include "foundation/registry.h"

#include "platform/key_store.h"
#include "tests/support/temp_home.h"

namespace {

class Registry : public ::testing::Test {
 protected:
  test_support::temp_home home;
};

TEST_F(Registry, WritesUnderTheRootItIsGiven) {
  EXPECT_TRUE(Trel::set_registry_string(Trel::HKEY_CURRENT_USER, "SOFTWARE\\Ravo\\Ravo", "Path", "/opt/ravo/Ravo"));
  // The same key and value under a second root hold different text.
  EXPECT_TRUE(Trel::set_registry_string(Trel::HKEY_LOCAL_MACHINE, "SOFTWARE\\Ravo\\Ravo", "Path", "/machine"));
  EXPECT_EQ(Trel::get_registry_string(Trel::HKEY_CURRENT_USER, "software\\ravo\\ravo", "path"), "/opt/ravo/Ravo");
  EXPECT_EQ(Trel::read_registry_32(Trel::HKEY_LOCAL_MACHINE, "SOFTWARE\\Ravo\\Ravo", "Path"), "/machine");
  EXPECT_EQ(Trel::read_registry_by_root_name("HKEY_LOCAL_MACHINE", "SOFTWARE\\Ravo\\Ravo", "Path"), "/machine");
  // Only the full upper-case root name is recognised; the short form and a lower-case spelling
  // both read as empty.
  EXPECT_EQ(Trel::read_registry_by_root_name("HKLM", "SOFTWARE\\Ravo\\Ravo", "Path"), "");
  EXPECT_EQ(Trel::read_registry_by_root_name("hkey_local_machine", "SOFTWARE\\Ravo\\Ravo", "Path"), "");
  // A root never written to reads as empty and does not fall back to another root.
  EXPECT_EQ(Trel::get_registry_string(Trel::HKEY_USERS, "SOFTWARE\\Ravo\\Ravo", "Path"), "");
  // Equal text: true, nothing written.
  EXPECT_TRUE(Trel::set_registry_string(Trel::HKEY_CURRENT_USER, "SOFTWARE\\Ravo\\Ravo", "Path", "/opt/ravo/Ravo"));
}

TEST_F(Registry, ValuesMustFitTheReadBuffer) {
  // kRegistryValueBuffer - 1 characters is the longest text accepted; one character more is
  // refused below.
  std::string fits(Trel::kRegistryValueBuffer - 1, 'x');
  EXPECT_TRUE(Trel::set_registry_string(Trel::HKEY_CURRENT_USER, "k", "fits", fits));
  EXPECT_EQ(Trel::get_registry_string(Trel::HKEY_CURRENT_USER, "k", "fits"), fits);
  // The refused write leaves no value behind, so the read that follows gives empty.
  EXPECT_FALSE(Trel::set_registry_string(Trel::HKEY_CURRENT_USER, "k", "big", fits + "x"));
  EXPECT_EQ(Trel::get_registry_string(Trel::HKEY_CURRENT_USER, "k", "big"), "");
  // Written by another program without the limit: read as "".
  platform::key_store::for_user()->set("HKEY_CURRENT_USER", "k", "other", fits + "x");
  EXPECT_EQ(Trel::get_registry_string(Trel::HKEY_CURRENT_USER, "k", "other"), "");
  // Text ends at its first zero byte.
  platform::key_store::for_user()->set("HKEY_CURRENT_USER", "k", "zero", std::string("ab\0cd", 5));
  EXPECT_EQ(Trel::get_registry_string(Trel::HKEY_CURRENT_USER, "k", "zero"), "ab");
}

TEST_F(Registry, UninstallStringOfEitherView) {
  // Only the machine root is written, yet both calls below find the value, whatever the boolean
  // and whatever the case of the key name.
  Trel::set_registry_string(Trel::HKEY_LOCAL_MACHINE,
                            "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\vcredist_x64", "UninstallString",
                            "/opt/redist/uninstall");
  EXPECT_EQ(Trel::get_uninstall_string("vcredist_x64", true), "/opt/redist/uninstall");
  EXPECT_EQ(Trel::get_uninstall_string("VCREDIST_X64", false), "/opt/redist/uninstall");
  EXPECT_EQ(Trel::get_uninstall_string("other", true), "");
}

TEST_F(Registry, UrlSchemeMustStartThisProgram) {
  const std::string exe = "/opt/ravo/Ravo";
  struct row {
    const char* name;
    const char* command;
    bool registered;
  };
  // Only the first row counts as registered: an empty scheme name, a quoted program path, another
  // folder, a different letter case in the path, or a command without %1 each fail.
  for (const row& r : std::initializer_list<row>{{"URL:pelmo", "/opt/ravo/Ravo %1", true},
                                                 {"", "/opt/ravo/Ravo %1", false},
                                                 {"URL:pelmo", "\"/opt/ravo/Ravo\" %1", false},
                                                 {"URL:pelmo", "/opt/other/Ravo %1", false},
                                                 {"URL:pelmo", "/opt/ravo/ravo %1", false},
                                                 {"URL:pelmo", "/opt/ravo/Ravo", false}}) {
    // Both values are rewritten on every pass, so each row is judged on its own text.
    Trel::set_registry_string(Trel::HKEY_CLASSES_ROOT, "pelmo", "", r.name);
    Trel::set_registry_string(Trel::HKEY_CLASSES_ROOT, "pelmo\\Shell\\Open\\Command", "", r.command);
    EXPECT_EQ(Trel::is_url_scheme_registered("pelmo", exe), r.registered) << r.name << " | " << r.command;
  }
  // A scheme never written and an empty scheme name are both unregistered.
  EXPECT_FALSE(Trel::is_url_scheme_registered("other", exe));
  EXPECT_FALSE(Trel::is_url_scheme_registered("", exe));
}

}  // namespace
