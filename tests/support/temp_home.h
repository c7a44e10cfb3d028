/*
 * Gives one test its own home. The constructor makes a fresh folder under the temporary folder and
 * points HOME and four XDG variables into it through set(). set() remembers each variable's
 * earlier value the first time it touches that variable. The destructor puts every remembered
 * variable back, unsetting those that had none, and then removes the whole tree.
 */
#pragma once
// A throw-away home for one test: HOME and the XDG folders point into a
// fresh temporary tree, restored and removed afterwards.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace test_support {

class temp_home {
 public:
  temp_home() {
    std::string templ = (std::filesystem::temp_directory_path() / "ravo-test-XXXXXX").string();
    char* made = ::mkdtemp(templ.data());
    EXPECT_NE(made, nullptr);
    root_ = std::filesystem::path(templ);
    set("HOME", root_ / "home");
    set("XDG_DATA_HOME", root_ / "home/.local/share");
    set("XDG_CONFIG_HOME", root_ / "home/.config");
    set("XDG_CACHE_HOME", root_ / "home/.cache");
    set("XDG_RUNTIME_DIR", root_ / "run");
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "run");
    // Only the owner may use the runtime folder (mode 0700). The folders named by the three other
    // XDG variables are not created here.
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
  }
  ~temp_home() {
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  temp_home(const temp_home&) = delete;
  temp_home& operator=(const temp_home&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }

  void set(const std::string& name, const std::filesystem::path& value) {
    // Only the first value is saved, so setting the same name twice still restores what it held
    // before this object.
    if (!saved_.count(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace test_support
