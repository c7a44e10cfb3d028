/*
 * Reads and writes a game's manifest file. The constructor derives the path from the id, takes the
 * path's shared lock when writing back, and reads the file into info. ToJson and ParseJson are the
 * two directions of the format. Write, or else the destructor, saves once, and only the destructor
 * releases the lock. GetAppManifest and GetAllAppManifest open read-only instances just to collect
 * records.
 */
#include "library/app_manifest.h"

#include "foundation/files.h"
#include "foundation/json.h"
#include "foundation/log.h"
#include "library/detail/replace_file.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <map>
#include <regex>

namespace {

// One lock per manifest path while anyone writes it back.
std::shared_ptr<std::mutex> lock_for(const std::string& path) {
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  // Expired entries are pruned on every call, so the map keeps only paths whose mutex some open
  // manifest still holds.
  for (auto it = locks.begin(); it != locks.end();) it = it->second.expired() ? locks.erase(it) : std::next(it);
  auto& slot = locks[path];
  auto existing = slot.lock();
  // A missing or expired slot gets a new mutex, and every live holder of one path shares that same
  // mutex.
  if (!existing) slot = existing = std::make_shared<std::mutex>();
  return existing;
}

// "0", "2" and "3" keep their value; any other text, "" included, becomes 1.
std::int32_t auto_update_from_text(const std::string& text) {
  if (text == "0") return 0;
  if (text == "2") return 2;
  if (text == "3") return 3;
  return 1;
}

}  // namespace

AppManifest::AppManifest(std::uint64_t appId, bool writeBack, std::string folder)
    : writeBack_(writeBack) {
  info.appid = appId;
  path_ = PathFor(appId, std::move(folder));
  if (path_.empty()) return;
  if (writeBack_) {
    fileLock_ = lock_for(GetPath());
    // std::mutex is not recursive, so one thread must not open a second write-back manifest of the
    // same path while the first is alive.
    fileLock_->lock();
  }
  // Reading after locking puts the read, the caller's change and the write all under one hold of
  // the lock.
  ReadFile();
}

std::string AppManifest::PathFor(std::uint64_t appId, std::string folder) {
  if (folder.empty()) return {};
  if (folder.back() != '/' && folder.back() != '\\') folder += '/';
  return folder + "app_" + std::to_string(appId) + ".manifest";
}

AppManifest::~AppManifest() {
  // The write comes before the unlock, so it still happens inside the lock.
  if (writeBack_ && !written_) Write();
  if (fileLock_) fileLock_->unlock();
}

void AppManifest::ReadFile() {
  std::string text;
  const std::string path = GetPath();
  if (path.empty() || !library::detail::read_whole_file(path, text)) return;
  Trel::json_document doc(text);
  // Set only when a file was read. For such a text ParseJson returns info unchanged.
  unreadable_ = !doc.parsed() || !doc.root().IsObject();
  info = ParseJson(text, info);
}

bool AppManifest::Write() {
  // Set first, so the destructor does not repeat even a failed write.
  written_ = true;
  const std::string path = GetPath();
  if (path.empty()) return false;
  // The replacement takes the folder's permissions, so a read-only manifest
  // becomes writable again as it always did when it was rewritten.
  return library::detail::write_whole_file(path, ToJson());
}

std::string AppManifest::ToJson() const {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buffer);
  auto text = [&w](const char* key, const std::string& value) {
    w.Key(key);
    w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
  };
  w.StartObject();
  w.Key("appid");
  w.Uint64(info.appid);
  text("name", info.name);
  text("project", info.project);
  text("region", info.region);
  w.Key("last_updated");
  w.Int64(info.lastUpdated);
  text("version", info.version);
  w.Key("package");
  w.Int64(info.package);
  w.Key("user_custom_config");
  w.StartObject();
  w.Key("auto_update_behavior");
  w.Int(info.autoUpdateBehavior);
  text("language", info.language);
  w.Key("cloud_storage");
  w.Int(info.cloudStorage);
  w.Key("is_game_overlayer_enable");
  w.Bool(info.isGameOverlayerEnable);
  w.EndObject();
  w.EndObject();
  return buffer.GetString();
}

app_manifest_info AppManifest::ParseJson(const std::string& text, app_manifest_info start) {
  using namespace Trel::json;
  Trel::json_document doc(text);
  const rapidjson::Value& root = doc.root();
  if (!doc.parsed() || !root.IsObject()) return start;
  app_manifest_info m = std::move(start);
  m.appid = static_cast<std::uint64_t>(static_cast<std::int64_t>(get_int(root, "appid")));
  m.name = get_string(root, "name");
  m.project = get_string(root, "project");
  m.region = get_string(root, "region");
  m.lastUpdated = get_int64(root, "last_updated");
  m.version = get_string(root, "version");
  m.package = get_int(root, "package");
  if (const rapidjson::Value* config = find(root, "user_custom_config")) {
    m.autoUpdateBehavior = auto_update_from_text(get_string(*config, "auto_update_behavior"));
    m.language = get_string(*config, "language");
    m.cloudStorage = get_int(*config, "cloud_storage");
    m.isGameOverlayerEnable = get_bool(*config, "is_game_overlayer_enable");
  }
  return m;
}

app_manifest_info AppManifest::GetAppManifest(std::uint64_t appId, const std::string& folder) {
  // Without write-back no lock is taken, and the destructor writes nothing.
  return AppManifest(appId, false, folder).info;
}

std::uint64_t AppManifest::AppIdOfFileName(const std::string& name) {
  // For example, "app_1234567.manifest" gives 1234567 and "app_123.manifest" gives 0. Eight digits
  // always fit stoull, so it never throws, but "app_0000000.manifest" also gives 0 and is skipped.
  static const std::regex pattern(R"(^app_(\d{7,8})\.manifest$)");
  std::smatch match;
  if (!std::regex_match(name, match, pattern)) return 0;
  return std::stoull(match[1].str());
}

std::vector<app_manifest_info> AppManifest::GetAllAppManifest(const std::string& folder) {
  std::vector<app_manifest_info> manifests;
  for (const auto& name : Trel::for_each_in_folder(folder, [](const std::string& n) { return AppIdOfFileName(n) != 0; }))
    manifests.push_back(GetAppManifest(AppIdOfFileName(name), folder));
  return manifests;
}
