/*
 * Manages the cloud save of each app against the platform's record. The free functions fetch, post
 * and serialize that record. RemoteStorage finds the app through the wired games library, compares
 * the save folder's newest write time with the record, and starts Stovra through the wired program
 * starter to move the archive. Secrets go to Stovra on its standard input, and a ticket issued for
 * each run is revoked when the run ends. Stovra's "upload done" report then becomes the new cloud
 * record.
 */
#include "gameservices/remote_storage.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "foundation/files.h"
#include "foundation/folders.h"
#include "foundation/json.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/time_format.h"
#include "foundation/url.h"
#include "library/app_information.h"
#include "library/product_library.h"
#include "platform/process.h"
#include "webapi/cipher.h"
#include "webapi/service_settings.h"
#include "webapi/signing.h"
#include "webapi/storage_tickets.h"

namespace {

constexpr const char* kComponent = "remotestorage";
constexpr const char* kTimeFormat = "%Y-%m-%d %H:%M:%S";
constexpr int kUploadCompleted = 8;

bool folder_has_content(const std::string& folder) {
  std::error_code ec;
  // Checks is_directory first; any error from either check makes the folder count as empty.
  return std::filesystem::is_directory(folder, ec) && !std::filesystem::is_empty(folder, ec) && !ec;
}

std::string host_name() {
  char name[256] = {};
  // The buffer is zero-filled and one byte is kept back, so the name stays terminated even if it
  // is cut short; a failure gives "".
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

RemoteStorageInfo GetRemoteStorageInfo(std::uint64_t appId, const std::string& fileType) {
  RemoteStorageInfo info;
  ClientRequest::Callbacks callbacks;
  callbacks.onSuccess = [&info](ClientRequest::Response& r) {
    // A reply that is not an object still counts as success but leaves info at its defaults, which
    // callers read as no record (zero time, empty uploader).
    if (!r.data.IsObject()) return ClientRequest::ResponseResult::Success;
    info.appId = static_cast<std::uint64_t>(Trel::json::get_int64(r.data, "appId"));
    info.fileType = Trel::json::get_string(r.data, "fileType");
    info.checksum = Trel::json::get_string(r.data, "checksum");
    const std::time_t stamp = static_cast<std::time_t>(Trel::json::get_int64(r.data, "timestamp"));
    info.timestamp = Trel::format_time(kTimeFormat, stamp);
    info.fileModifyTime = Trel::json::get_int64(r.data, "fileModifyTime");
    info.uploader = DesDecryptFromHex(Trel::json::get_string(r.data, "uploader"));
    return ClientRequest::ResponseResult::Success;
  };
  // fileType is URL-encoded, so a value holding "&" or "=" stays one parameter.
  const std::string query = "appId=" + std::to_string(appId) + "&fileType=" + Trel::url_encode(fileType);
  // Any result other than Success also yields the default info, the same as no record.
  if (ClientRequest::GetUserSigned(ClientRequest::ApiBaseUrl() + "Box/RemoteStorage", query, callbacks) !=
      ClientRequest::ResponseResult::Success) {
    return {};
  }
  return info;
}

bool PostRemoteStorageInfo(std::uint64_t appId, const std::string& /*fileType*/, const std::string& checksum,
                           std::int64_t fileModifyTime, const std::string& uploader) {
  // The host name is sent enciphered, as lowercase hex; GetRemoteStorageInfo deciphers it again on
  // the way back.
  const std::string enciphered = Trel::to_lower(DesEncryptToHexWithKey(Trel::cipher::RequestCipherKey(), uploader));
  rapidjson::StringBuffer body;
  rapidjson::Writer<rapidjson::StringBuffer> w(body);
  w.StartObject();
  w.Key("appId"), w.Uint64(appId);
  w.Key("fileType"), w.String("save");
  w.Key("checksum"), w.String(checksum.data(), static_cast<rapidjson::SizeType>(checksum.size()));
  w.Key("timestamp"), w.Int(0);
  w.Key("fileModifyTime"), w.Int64(fileModifyTime);
  w.Key("uploader"), w.String(enciphered.data(), static_cast<rapidjson::SizeType>(enciphered.size()));
  w.EndObject();
  return ClientRequest::PostUserSigned(ClientRequest::ApiBaseUrl() + "Box/RemoteStorageV1", body.GetString()) ==
         ClientRequest::ResponseResult::Success;
}

std::string RemoteStorageInfoToJson(const RemoteStorageInfo& info) {
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> w(out);
  const auto text = [&w](const std::string& s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); };
  w.StartObject();
  w.Key("appId"), w.Uint64(info.appId);
  w.Key("fileType"), text(info.fileType);
  w.Key("checksum"), text(info.checksum);
  w.Key("timestamp"), text(info.timestamp);
  w.Key("fileModifyTime"), w.Int64(info.fileModifyTime);
  // Adds the modify time as text next to the raw number; the deciphered uploader goes out under
  // the key "hostname".
  w.Key("fileModifyTimeStr"), text(Trel::format_time(kTimeFormat, static_cast<std::time_t>(info.fileModifyTime)));
  w.Key("hostname"), text(info.uploader);
  w.EndObject();
  return out.GetString();
}

namespace {

// The process's games library.
class LibraryGames final : public RemoteStorage::Games {
 public:
  std::shared_ptr<AppInformation> FindApp(std::uint64_t appId) override {
    return ProductLibrary::GetInstance()->GetApp(appId, false);
  }
};

// Programs started as processes of their own, in their program's folder.
class SpawnedPrograms final : public RemoteStorage::Programs {
 public:
  bool Start(const std::vector<std::string>& argv, const std::string& input,
             RemoteStorage::exit_callback done) override {
    platform::spawn_options options;
    // Stovra runs in its own folder; argv must not be empty, since its first element is read here.
    options.working_folder = std::filesystem::path(argv.front()).parent_path();
    options.stdin_text = input;
    // An empty callback is replaced by a no-op, so the starter always receives something callable.
    return platform::start(argv, options, done ? done : [](bool, int) {});
  }
};

}  // namespace

RemoteStorage& RemoteStorage::GetInstance() {
  static LibraryGames games;
  static SpawnedPrograms programs;
  // clientFolder is the executable's folder, and StovraPath appends its relative names to it.
  static RemoteStorage instance(Parts{.games = &games, .programs = &programs, .clientFolder = Trel::get_exe_folder()},
                                Trel::bus::ravo_bus::instance());
  // Runs on every call; registered_ turns every call after the first into a no-op.
  instance.Init();
  return instance;
}

RemoteStorage::RemoteStorage(Parts parts, Trel::bus::ravo_bus& bus) : parts_(std::move(parts)), bus_(bus) {}

RemoteStorage::~RemoteStorage() = default;

void RemoteStorage::Init() {
  if (registered_) return;
  registered_ = true;
  namespace bus = Trel::bus;
  // Needs no member state: it fetches the "save" record and returns it as JSON.
  bus::register_handler<kGetRemoteStorage>(bus_, [](unsigned long long appId) {
    return RemoteStorageInfoToJson(GetRemoteStorageInfo(appId, "save"));
  });
  bus::register_handler<kRemoteStorageUp>(bus_, [this](unsigned long long appId) { return UploadSaveData(appId); });
  bus::register_handler<kRemoteStorageDown>(bus_, [this](unsigned long long appId) { return RestoreSaveData(appId); });
  bus::subscribe<kRemoteStorageProgress>(
      bus_, [this](unsigned long long appId, std::string report) { OnProgressReport(appId, report); },
      "RemoteStorageRecord");
}

std::shared_ptr<AppInformation> RemoteStorage::FindApp(std::uint64_t appId) {
  if (parts_.games) return parts_.games->FindApp(appId);
  // exchange makes the warning appear only once, however many lookups fail.
  if (!toldGames_.exchange(true)) Trel::log::warning(kComponent, "no games library is wired: no app has cloud saves");
  return nullptr;
}

std::string RemoteStorage::SaveFolder(const AppInformation& app) const {
  std::string folder = app.GetSaveDataPath();
  // Backslashes become "/" and trailing slashes are dropped, but a lone "/" is kept; e.g.
  // "C:\Saves\" becomes "C:/Saves".
  std::replace(folder.begin(), folder.end(), '\\', '/');
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

SaveSyncState RemoteStorage::GetSaveSyncState(std::uint64_t appId) {
  SaveSyncState state;
  auto app = FindApp(appId);
  if (!app) return state;
  state.remote = GetRemoteStorageInfo(appId, "save");
  // With no record, or an unknown app above, the state keeps local time 0 and no ambiguity.
  if (state.remote.fileModifyTime == 0 || state.remote.uploader.empty()) return state;
  const std::string folder = SaveFolder(*app);
  if (!folder_has_content(folder)) return state;
  state.localFileModifyTime = Trel::get_newest_write_time(folder);
  // E.g. remote 1000 and local 1200 sets the flag; equal times do not.
  state.isSaveModifyTimeAmbiguity = state.localFileModifyTime > state.remote.fileModifyTime;
  return state;
}

std::string RemoteStorage::SaveSyncStateToJson(const SaveSyncState& state) {
  const std::string local_text =
      Trel::format_time(kTimeFormat, static_cast<std::time_t>(state.localFileModifyTime));
  // Assembled by hand: the flag as 1 or 0, the local time as a number plus escaped text, and the
  // remote record embedded as its JSON.
  return "{\"isSaveModifyTimeAmbiguity\":" + std::string(state.isSaveModifyTimeAmbiguity ? "1" : "0") +
         ",\"local\":{\"fileModifyTime\":" + std::to_string(state.localFileModifyTime) + ",\"fileModifyTimeStr\":\"" +
         Trel::json::escape(local_text) + "\"},\"remote\":" + RemoteStorageInfoToJson(state.remote) + "}";
}

bool RemoteStorage::UploadSaveData(std::uint64_t appId) {
  auto app = FindApp(appId);
  // Uploading needs a nonzero cloudArchiveAuthority and a folder with content; restoring checks
  // neither.
  if (!app || app->cloudArchiveAuthority == 0) return false;
  const std::string folder = SaveFolder(*app);
  if (!folder_has_content(folder)) return false;
  const SaveSyncState state = GetSaveSyncState(appId);
  // With no cloud record yet the first save must still go up: the local time
  // is then the folder's own, compared with nothing.
  const bool no_record = state.remote.fileModifyTime == 0 || state.remote.uploader.empty();
  // When a record exists, only a strictly newer local save goes up; e.g. both at 1000 stops here
  // with false.
  if (!no_record && !(state.remote.fileModifyTime < state.localFileModifyTime)) return false;
  return StartRemoteStorageTask(appId, folder, StorageTargetType::Upload);
}

bool RemoteStorage::RestoreSaveData(std::uint64_t appId) {
  auto app = FindApp(appId);
  if (!app) return false;
  return StartRemoteStorageTask(appId, SaveFolder(*app), StorageTargetType::Download);
}

bool RemoteStorage::DownloadSaveData(std::uint64_t appId, exit_callback done) {
  auto app = FindApp(appId);
  const std::string folder = app ? SaveFolder(*app) : std::string();
  // A missing app, an empty folder or a failed start is also reported through done(false, 0), so
  // the caller hears of it through the callback as well as the return value.
  if (folder.empty() || !StartRemoteStorageTask(appId, folder, StorageTargetType::Download, done)) {
    if (done) done(false, 0);
    return false;
  }
  return true;
}

std::string RemoteStorage::StovraPath() const {
  // Candidates are tried in this order and the first regular file wins, returned as an absolute
  // path.
  for (const char* name : {"bin/stovra.exe", "bin/stovra", "bin/Stovra", "Stovra"}) {
    const std::string path = parts_.clientFolder + name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return std::filesystem::absolute(path, ec).string();
  }
  return {};
}

std::vector<std::string> RemoteStorage::BuildCommandLine(std::uint64_t appId, std::uint64_t ravoId,
                                                         const std::string& encodedPath, int targetType) {
  // The type arrives as an int: 1 for an upload, 2 for a download.
  return {"--appId=" + std::to_string(appId), "--ravoId=" + std::to_string(ravoId), "--token=-",
          "--targetPath=" + encodedPath, "--targetType=" + std::to_string(targetType)};
}

std::string RemoteStorage::BuildRunInput(const std::string& token, const std::string& nonce,
                                         const std::string& checksum) {
  std::string input = "token=" + token + "\nnonce=" + nonce + "\n";
  // The checksum line is written only when there is one, so an upload's input has just two lines.
  if (!checksum.empty()) input += "checksum=" + checksum + "\n";
  return input;
}

bool RemoteStorage::StartRemoteStorageTask(std::uint64_t appId, const std::string& targetPath, StorageTargetType type,
                                           exit_callback done) {
  const std::string program = StovraPath();
  // The program path is looked up first, but a missing starter is reported before a missing
  // program.
  if (!parts_.programs) {
    Trel::log::warning(kComponent, "no program starter is wired: no cloud-save transfer starts");
    return false;
  }
  if (program.empty()) {
    Trel::log::warning(kComponent, "the cloud-save transfer program is missing");
    return false;
  }
  const auto session = ClientRequest::CurrentSession();
  const auto one_line = [](const std::string& v) { return v.find_first_of("\r\n") == std::string::npos; };
  // A download must match what the cloud record says was uploaded.
  std::string checksum;
  if (type == StorageTargetType::Download) {
    const RemoteStorageInfo record = GetRemoteStorageInfo(appId, "save");
    // The checksum is taken only from a record that counts as present (nonzero time and uploader);
    // otherwise the input carries no checksum line.
    if (record.fileModifyTime != 0 && !record.uploader.empty()) checksum = record.checksum;
  }
  // A token or checksum holding a line break could add a line of its own to Stovra's input, so
  // both must be single lines and the token must not be empty.
  if (session.token.empty() || !one_line(session.token) || !one_line(checksum)) {
    Trel::log::warning(kComponent, "app {}: no usable session for a cloud-save transfer", appId);
    return false;
  }
  auto& tickets = ClientRequest::StorageRunTickets::instance();
  // A ticket is issued for each run before the start, so Stovra's reports during the run can be
  // matched to it.
  const std::string ticket = tickets.Issue(appId);
  if (ticket.empty()) {
    Trel::log::warning(kComponent, "app {}: no random ticket for a cloud-save transfer", appId);
    return false;
  }
  std::vector<std::string> argv{program};
  // The target path is URL-encoded before it becomes an argument.
  for (auto& a : BuildCommandLine(appId, session.ravoId, Trel::url_encode(targetPath), static_cast<int>(type))) {
    argv.push_back(std::move(a));
  }
  // The ticket goes with its run: a report after the run ended is nobody's.
  auto finished = [appId, ticket, done = std::move(done)](bool started, int code) {
    ClientRequest::StorageRunTickets::instance().Revoke(appId, ticket);
    if (done) done(started, code);
  };
  // If the start fails the callback never runs, so the ticket is revoked here instead; otherwise
  // finished revokes it when the run ends.
  if (!parts_.programs->Start(argv, BuildRunInput(session.token, ticket, checksum), finished)) {
    tickets.Revoke(appId, ticket);
    return false;
  }
  return true;
}

void RemoteStorage::OnProgressReport(std::uint64_t appId, const std::string& report) {
  Trel::json_document doc(report);
  std::int32_t status = -1;
  // Reports whose status cannot be read, and every status other than upload completed (8), are
  // ignored.
  if (!doc.get_int("status", status) || status != kUploadCompleted) return;
  std::string checksum;
  // A report without a checksum leaves it empty, and the record is still posted.
  doc.get_string("checksum", checksum);
  auto app = FindApp(appId);
  if (!app) return;
  // Stovra says when the save it packed was last written; an older Stovra
  // does not, and the folder's time now is the best left.
  std::uint64_t packed = 0;
  doc.get_uint64("fileModifyTime", packed);
  // Only a reported time in (0, 2^62) is trusted; 0, absent or larger values fall back to the
  // folder's newest write time.
  const std::int64_t modified = packed > 0 && packed < (1ULL << 62) ? static_cast<std::int64_t>(packed)
                                                                    : Trel::get_newest_write_time(SaveFolder(*app));
  // A failed post is only logged; Stovra's upload itself is not undone.
  if (!PostRemoteStorageInfo(appId, "save", checksum, modified, host_name())) {
    Trel::log::warning(kComponent, "cloud-save record of app {} not written", appId);
  }
}
