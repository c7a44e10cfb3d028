// A settings text comes from the user interface ("POST /settings") and from
// setting.json at start: whatever its bytes and nesting, applying it must
// neither crash nor leave settings that cannot be written back.

#include "core/user_settings_manager.h"
#include "foundation/json.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace {

struct NoVolumes : LibraryVolumes {
  std::vector<Volume> FixedVolumes() override { return {}; }
  std::string SystemRoot() override { return root + "/"; }
  bool HoldsLargeFiles(const std::string&) override { return true; }
  std::uint64_t FreeBytes(const std::string&) override { return 1u << 30; }
  std::string root;
};

struct ClearPasswords : PasswordBox {
  bool Protect(const std::string& clear, std::string& stored) override {
    stored = "p:" + clear;
    return true;
  }
  bool IsProtected(const std::string& stored) override { return stored.rfind("p:", 0) == 0; }
  bool Unprotect(const std::string& stored, std::string& clear) override {
    clear = stored.substr(2);
    return true;
  }
};

UserSettingsManager& settings() {
  static const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("settings_text_fuzz-" + std::to_string(::getpid()));
  static UserSettingsManager& instance = []() -> UserSettingsManager& {
    std::filesystem::create_directories(root / "client");
    auto volumes = std::make_shared<NoVolumes>();
    volumes->root = root.string();
    static UserSettingsManager s({root / "data", (root / "client").string() + "/"}, volumes,
                                 std::make_shared<ClearPasswords>());
    std::atexit([] { std::filesystem::remove_all(root); });
    return s;
  }();
  return instance;
}

// Library folders are created where the text says: not anywhere on the
// machine running the fuzzer.
bool names_library_folders(std::string_view text) {
  rapidjson::Document doc;
  if (Trel::json::parse(doc, text) != Trel::json::parse_error::none) return false;
  const auto* download = Trel::json::find(doc, "download");
  return download != nullptr && Trel::json::find(*download, "downloadPath") != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (names_library_folders(text)) return 0;
  auto& s = settings();
  const std::string reply = s.SetSettings(text);
  // Whatever was applied reads back as one JSON object.
  rapidjson::Document back;
  if (Trel::json::parse(back, s.ToJson()) != Trel::json::parse_error::none || !back.IsObject()) std::abort();
  if (!reply.empty() && reply != s.ToJson()) std::abort();
  return 0;
}
