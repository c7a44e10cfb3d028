/*
 * Tests the scheme_handler calls. exec_line turns a program path into an Exec value ending in %u,
 * quoting and escaping only where needed. with_default is a pure text change of an associations
 * file that sets one key in the [Default Applications] section. register_program and is_registered
 * work on a temporary home, and register_program reports for the entry and for the default whether
 * each was written, unchanged or failed.
 */
#include "platform/scheme_handler.h"

#include "platform/tests/child_programs.h"

#include <gtest/gtest.h>

namespace sh = platform::scheme_handler;

// A plain path only gains ' %u' and a '%' is doubled. A space, quote, semicolon or tilde puts the
// whole path in double quotes. An empty result means the path was refused.
TEST(SchemeHandler, ExecLineQuotesOnlyWhereTheRulesRequire) {
  struct Case {
    const char* program;
    const char* exec;
  } cases[] = {
      {"/opt/ravo/Ravo", "/opt/ravo/Ravo %u"},
      {"/home/a b/Ravo", R"("/home/a b/Ravo" %u)"},
      {"/opt/100%/Ravo", "/opt/100%%/Ravo %u"},
      // Inside quotes '"', '`', '$' and '\' take a backslash, which the
      // desktop file's own string escaping doubles.
      {"/x/$HOME/Ravo", R"("/x/\\$HOME/Ravo" %u)"},
      {"/x/a\"b/Ravo", R"("/x/a\\"b/Ravo" %u)"},
      {"/x/a\\b/Ravo", R"("/x/a\\\\b/Ravo" %u)"},
      {"/x/it's/Ravo", R"("/x/it's/Ravo" %u)"},
      {"/x/a;rm -rf ~/Ravo", R"("/x/a;rm -rf ~/Ravo" %u)"},
      // A line break cannot be carried safely: refused.
      {"/x/a\nb/Ravo", ""},
      {"/x/a\tb/Ravo", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sh::exec_line(c.program), c.exec) << c.program;
}

TEST(SchemeHandler, DefaultIsSetAndEveryOtherLineKept) {
  const std::string entry = "x-scheme-handler/pelmo=ravo-pelmo.desktop;";
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"empty file", "", "[Default Applications]\n" + entry + "\n"},
      {"no such section", "[Added Associations]\ntext/plain=gedit.desktop;\n",
       "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n" + entry + "\n"},
      {"added to the section, before the next one",
       "[Default Applications]\ntext/html=firefox.desktop;\n\n[Added Associations]\na/b=c.desktop;\n",
       "[Default Applications]\ntext/html=firefox.desktop;\n" + entry + "\n\n[Added Associations]\na/b=c.desktop;\n"},
      {"replaced in place, duplicates dropped",
       "# mine\n[Default Applications]\nx-scheme-handler/pelmo=other.desktop\ntext/html=f.desktop;\n"
       "x-scheme-handler/pelmo = old.desktop;\n",
       "# mine\n[Default Applications]\n" + entry + "\ntext/html=f.desktop;\n"},
      {"the same key in another section stays",
       "[Added Associations]\nx-scheme-handler/pelmo=other.desktop;\n",
       "[Added Associations]\nx-scheme-handler/pelmo=other.desktop;\n\n[Default Applications]\n" + entry + "\n"},
      {"already there", "[Default Applications]\n" + entry + "\n", "[Default Applications]\n" + entry + "\n"},
  };
  // Each case expects the whole file back. A missing section is appended after a blank line. A new
  // entry goes at the end of its section, before the blank line ahead of the next header. Earlier
  // entries with the same key, with or without spaces round '=', become one entry at the first
  // one's place. The same key in another section is left alone.
  for (const auto& c : cases) {
    EXPECT_EQ(sh::with_default(c.before, "x-scheme-handler/pelmo", "ravo-pelmo.desktop"), c.after) << c.name;
  }
}

TEST(SchemeHandler, RegistersOnceAndReportsWhatItWrote) {
  test_support::temp_home home;
  EXPECT_FALSE(sh::is_registered("pelmo", "/opt/ravo/Ravo"));
  auto first = sh::register_program("pelmo", "/opt/ravo/Ravo");
  EXPECT_EQ(first.entry, sh::outcome::written);
  EXPECT_EQ(first.default_app, sh::outcome::written);
  EXPECT_TRUE(sh::is_registered("pelmo", "/opt/ravo/Ravo"));
  auto second = sh::register_program("pelmo", "/opt/ravo/Ravo");
  EXPECT_EQ(second.entry, sh::outcome::unchanged);
  EXPECT_EQ(second.default_app, sh::outcome::unchanged);
  // Moved: the entry changes, the default already names it.
  auto moved = sh::register_program("pelmo", "/srv/ravo/Ravo");
  EXPECT_EQ(moved.entry, sh::outcome::written);
  EXPECT_EQ(moved.default_app, sh::outcome::unchanged);
  // is_registered also compares the program path, so after the move the old path no longer counts.
  EXPECT_FALSE(sh::is_registered("pelmo", "/opt/ravo/Ravo"));
}

TEST(SchemeHandler, AnUnwritableConfigFolderIsAFailure) {
  test_support::temp_home home;
  // The config home is a file: nothing can be created below it.
  std::ofstream(home.home() / "config-file") << "x";
  // register_program follows XDG_CONFIG_HOME, so pointing it at a regular file leaves no folder
  // that can be made below it.
  home.set("XDG_CONFIG_HOME", home.home() / "config-file");
  auto r = sh::register_program("pelmo", "/opt/ravo/Ravo");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.default_app, sh::outcome::failed);
  EXPECT_FALSE(r.error.empty());
}
