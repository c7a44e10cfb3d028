/*
 * Backs up and restores one app's save folder: it packs the folder into a zip in the cache folder
 * and uploads it to the document service, or it unpacks the newest cloud archive or the local one
 * over the folder. AppDataBackupWrapper registers the bus handlers and keeps one AppDataBackup,
 * for the app last asked about, replacing it only when that one is idle. Each AppDataBackup runs
 * at most one task at a time on its own std::thread: Start claims busy_, and Finish clears it and
 * posts the final status on the bus. info_ holds the local and cloud archive details under
 * infoMutex_; LoadLocalInfo and RequestBackupDataDownloadUrl fill it.
 */
#include "gameservices/app_data_backup.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "account/this_user.h"
#include "foundation/deployment.h"
#include "foundation/folders.h"
#include "foundation/json.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/url.h"
#include "gameservices/folder_zip.h"
#include "library/app_information.h"
#include "library/product_library.h"
#include "webapi/cipher.h"
#include "webapi/client_request.h"
#include "webapi/file_transfer.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kComponent = "backup";
// CloudArchiveStatusName indexes this table by a status's number, so the text posted for a status
// is the entry at that position.
constexpr const char* kStatusNames[] = {
    "DoNotAllow", "NoProcess", "Processing", "IndexError", "InvalidApp", "StandByProcess", "BackupProcessBegin",
    "BackupProcessing", "RestoreProcessBegin", "RestoreProcessing", "RestoreFromLocalBegin", "RestoreFinishing",
    "BackupCompleted", "RestoreCompleted", "RestoreFromLocalCompleted", "BackupFailed", "RestoreDownloadFailed",
    "RestoreChecksumFailed", "RestoreUnzipFailed", "RestoreFromLocalFailed", "SavedataNotFoundOrEmpty",
};
// The pause between packing and sending, as the user interface expects it.
constexpr auto kPauseBeforeUpload = std::chrono::seconds(1);

// The signed-in user's encodeId; "" without the user part.
std::string encode_id_of(const BackupParts& parts, std::uint64_t appId) {
  // Called from the constructor, so userId_ keeps this value for every later request and upload.
  if (parts.user) return parts.user->EncodeId();
  Trel::log::warning(kComponent, "app {}: no signed-in user is wired: the backup has no user", appId);
  return {};
}

// The process's games library and signed-in user.
class LibraryGames final : public BackupParts::Games {
 public:
  std::shared_ptr<AppInformation> FindApp(std::uint64_t appId) override {
    return ProductLibrary::GetInstance()->GetApp(appId, false);
  }
};

class ThisUserAccount final : public BackupParts::User {
 public:
  std::string EncodeId() const override { return ThisUser::GetInstance().EncodeId(); }
};

std::string save_folder_of(const AppInformation& app) {
  std::string folder = app.GetSaveDataPath();
  std::replace(folder.begin(), folder.end(), '\\', '/');
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// The document service answers "Code" as "1" or 1.
bool reply_says_done(const std::string& reply) {
  Trel::json_document doc(reply);
  const rapidjson::Value* code = doc.find_member("Code");
  if (code == nullptr) return false;
  // A reply without Code, or with any other value such as 0 or "0", counts as not done.
  return (code->IsString() && std::string(code->GetString()) == "1") || (code->IsInt64() && code->GetInt64() == 1);
}

}  // namespace

const char* CloudArchiveStatusName(int status) {
  // A negative or too-large number gets the first name instead of reading past the table.
  return status >= 0 && status < static_cast<int>(std::size(kStatusNames)) ? kStatusNames[status] : kStatusNames[0];
}

std::string GetLastWriteTime(const std::string& path) {
  struct stat st{};
  // A missing file gives "", which LoadLocalInfo takes as no local archive.
  if (::stat(path.c_str(), &st) != 0) return {};
  struct tm local{};
  if (localtime_r(&st.st_mtime, &local) == nullptr) return {};
  // Local time to the minute, with no seconds; month, day, hour and minute are padded to two
  // digits.
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min);
}

// Lower case, so that it matches the lower-cased checksum a restore compares it with.
std::string FileMd5Hex(const std::string& path) { return Trel::to_lower(Md5HexOfFile(path)); }

std::string BackupDataInfoToJson(const std::shared_ptr<BackupDataInfo>& info) {
  // A null info still gives a valid, empty JSON object.
  if (!info) return "{}";
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> w(out);
  const auto text = [&w](const std::string& s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); };
  w.StartObject();
  w.Key("cloudInfo");
  w.StartObject();
  w.Key("isCloudEmpty"), w.Bool(info->cloud.empty());
  // Only the first cloud entry is written; after RequestBackupDataDownloadUrl has sorted the list,
  // it is the newest.
  if (!info->cloud.empty()) {
    w.Key("url"), text(info->cloud.front().url);
    w.Key("backupTime"), text(info->cloud.front().backupTime);
    w.Key("checksum"), text(info->cloud.front().checksum);
  }
  w.EndObject();
  w.Key("localInfo");
  w.StartObject();
  w.Key("url"), text(info->localUrl);
  w.Key("backupTime"), text(info->localBackupTime);
  w.EndObject();
  w.EndObject();
  return out.GetString();
}

AppDataBackup::AppDataBackup(std::uint64_t appId, BackupParts parts, Trel::bus::ravo_bus& bus)
    : appId_(appId), parts_(std::move(parts)), userId_(encode_id_of(parts_, appId)), bus_(bus) {}

AppDataBackup::~AppDataBackup() {
  std::lock_guard lock(threadMutex_);
  // Waits for a running task so that its thread does not outlive the object; holding threadMutex_
  // keeps Start from replacing task_ meanwhile.
  if (task_.joinable()) task_.join();
}

std::string AppDataBackup::ProgressJson() const {
  // Two decimals: a progress of 42.5 in BackupProcessing gives
  // {"percent":42.50,"status":"BackupProcessing"}.
  return fmt::format("{{\"percent\":{:.2f},\"status\":\"{}\"}}", progress(), CloudArchiveStatusName(static_cast<int>(status())));
}

std::string AppDataBackup::LocalArchivePath() const {
  const fs::path folder = fs::path(parts_.cacheFolder) / "backup";
  std::error_code ec;
  // The folder is created on every call; an error creating it is not reported here.
  fs::create_directories(folder, ec);
  // The name depends only on the app id, so every backup of app 42 uses the same path,
  // <cache>/backup/42.zip.
  return (folder / (std::to_string(appId_) + ".zip")).string();
}

void AppDataBackup::Post(CloudArchiveStatus s) {
  Trel::bus::post<kCloudArchiveTaskResult>(bus_, static_cast<unsigned long long>(appId_),
                                           std::string(CloudArchiveStatusName(static_cast<int>(s))));
}

std::shared_ptr<BackupDataInfo> AppDataBackup::GetBackupInfo() {
  // Both halves are refreshed first, the local archive's time from disk and the cloud list from
  // the service; when either fails, its earlier values stay.
  LoadLocalInfo();
  RequestBackupDataDownloadUrl();
  std::lock_guard lock(infoMutex_);
  // A copy is returned, so the caller reads it without infoMutex_ while a task may still change
  // info_.
  return std::make_shared<BackupDataInfo>(*info_);
}

bool AppDataBackup::LoadLocalInfo() {
  const std::string archive = LocalArchivePath();
  std::error_code ec;
  if (!fs::is_regular_file(archive, ec)) return false;
  const std::string time = GetLastWriteTime(archive);
  if (time.empty()) return false;
  std::lock_guard lock(infoMutex_);
  info_->localUrl = archive;
  info_->localBackupTime = time;
  return true;
}

bool AppDataBackup::RequestBackupDataDownloadUrl() {
  std::string data;
  {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> w(out);
    w.StartObject();
    // u is the signed-in user's encodeId and g is the app id as decimal text.
    w.Key("u"), w.String(userId_.c_str());
    w.Key("g"), w.String(std::to_string(appId_).c_str());
    w.EndObject();
    data = out.GetString();
  }
  std::vector<CloudBackupEntry> entries;
  ClientRequest::Callbacks callbacks;
  callbacks.onSuccess = [&entries](ClientRequest::Response& r) {
    // A Data that is not an array still counts as success and leaves the list empty.
    if (!r.data.IsArray()) return ClientRequest::ResponseResult::Success;
    for (const auto& e : r.data.GetArray()) {
      if (!e.IsObject()) continue;
      entries.push_back({Trel::json::get_string(e, "UpFileAddress"), Trel::json::get_string(e, "AddTimes"),
                         Trel::json::get_string(e, "FileMd5")});
    }
    return ClientRequest::ResponseResult::Success;
  };
  // The JSON is percent-encoded into the query's data parameter.
  const bool ok = ClientRequest::GetRequest(DocumentServiceUrl() + "/download.aspx", "data=" + Trel::url_encode(data),
                                            "Code", "Data", callbacks) == ClientRequest::ResponseResult::Success;
  // An empty answer keeps the previous cloud list instead of clearing it, so a list once filled is
  // never emptied.
  if (!entries.empty()) {
    // Every stored archive is kept; the newest comes first.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.backupTime > b.backupTime; });
    std::lock_guard lock(infoMutex_);
    info_->cloud = std::move(entries);
  }
  return ok;
}

std::string AppDataBackup::BackupLocal(const std::string& saveFolder) {
  std::error_code ec;
  if (!fs::is_directory(saveFolder, ec)) return {};
  // Set only once the save folder is known to exist; a missing folder changes no status here.
  SetStatus(CloudArchiveStatus::StandByProcess);
  const std::string archive = LocalArchivePath();
  if (!FolderZip::ZipFolder(saveFolder, archive)) return {};
  std::lock_guard lock(infoMutex_);
  info_->localUrl = archive;
  info_->localBackupTime = GetLastWriteTime(archive);
  return archive;
}

bool AppDataBackup::ToCloud(const std::string& archive) {
  std::error_code ec;
  const auto size = fs::file_size(archive, ec);
  // The size limit is checked before any upload: an archive at or above kMaxBackupBytes fails at
  // once.
  if (ec || !fs::is_regular_file(archive, ec) || size >= kMaxBackupBytes) {
    SetStatus(CloudArchiveStatus::BackupFailed);
    return false;
  }
  const std::string reply = CurlUploadFile(
      archive, {{"Userid", userId_}, {"Gameid", std::to_string(appId_)}, {"fileMd5", FileMd5Hex(archive)}},
      [this](float fraction) {
        // Only positive fractions move progress, so an opening report of 0 leaves the status at
        // BackupProcessBegin.
        if (fraction > 0) {
          progress_ = fraction * 100;
          SetStatus(CloudArchiveStatus::BackupProcessing);
        }
      });
  // The cloud list is refreshed whatever the upload answered, so a stored archive shows up in the
  // next GetBackupInfo.
  RequestBackupDataDownloadUrl();
  const bool done = reply_says_done(reply);
  SetStatus(done ? CloudArchiveStatus::BackupCompleted : CloudArchiveStatus::BackupFailed);
  return done;
}

bool AppDataBackup::BackupToCloud() { return Start(task::backup); }

// A restore always takes the front of the cloud list, which an earlier GetBackupInfo must have
// loaded; with no entries the request is refused with IndexError.
bool AppDataBackup::RestoreFromCloud(int) {
  bool empty;
  {
    std::lock_guard lock(infoMutex_);
    empty = info_->cloud.empty();
  }
  if (empty) {
    Post(CloudArchiveStatus::IndexError);
    return false;
  }
  return Start(task::restore_cloud);
}

bool AppDataBackup::RestoreFromLocal() { return Start(task::restore_local); }

bool AppDataBackup::Start(task kind) {
  // The app is looked up before busy_ is claimed, and every refusal after the claim clears busy_
  // again, or no later task could start.
  std::shared_ptr<AppInformation> app;
  if (parts_.games)
    app = parts_.games->FindApp(appId_);
  else
    Trel::log::warning(kComponent, "app {}: no games library is wired: the app is unknown", appId_);
  // exchange claims the object atomically: of two racing calls, only one sees false and goes on.
  if (busy_.exchange(true)) {
    Post(CloudArchiveStatus::Processing);
    return false;
  }
  if (!app) {
    busy_ = false;
    Post(CloudArchiveStatus::InvalidApp);
    return false;
  }
  // Authority 0 forbids only uploading; both kinds of restore skip this check.
  if (kind == task::backup && app->cloudArchiveAuthority == 0) {
    busy_ = false;
    Post(CloudArchiveStatus::DoNotAllow);
    return false;
  }
  std::lock_guard lock(threadMutex_);
  if (task_.joinable()) task_.join();  // the last task has ended: busy was clear
  // The save folder is resolved on the calling thread and captured by value, so the task does not
  // hold the app object.
  task_ = std::thread([this, kind, folder = save_folder_of(*app)] {
    try {
      Run(kind, folder);
    } catch (const std::exception& e) {
      Trel::log::error(kComponent, "backup task of app {} failed: {}", appId_, e.what());
      // Finish clears busy_ and posts the last status set, so a task that threw does not leave the
      // object busy for good.
      Finish();
    }
  });
  return true;
}

void AppDataBackup::Run(task kind, std::string saveFolder) {
  if (kind == task::backup) {
    const std::string archive = BackupLocal(saveFolder);
    // The pause happens even when packing failed.
    std::this_thread::sleep_for(Trel::scaled(kPauseBeforeUpload));
    std::error_code ec;
    // An empty save folder is reported like a missing one, even when a zip was made.
    if (archive.empty() || fs::is_empty(saveFolder, ec)) {
      SetStatus(CloudArchiveStatus::SavedataNotFoundOrEmpty);
    } else {
      SetStatus(CloudArchiveStatus::BackupProcessBegin);
      ToCloud(archive);
    }
  } else if (kind == task::restore_cloud) {
    CloudBackupEntry entry;
    {
      std::lock_guard lock(infoMutex_);
      // Since the list is never emptied once filled, front() exists after RestoreFromCloud's
      // check; it is copied so that a refresh during the download cannot change it.
      entry = info_->cloud.front();
    }
    // A fixed name: the server's address must not choose where we write.
    const std::string download = (fs::path(parts_.cacheFolder) / "backup" / (std::to_string(appId_) + ".download.zip")).string();
    SetStatus(CloudArchiveStatus::RestoreProcessBegin);
    const bool got = CurlDownloadFile(entry.url, download, [this](float fraction) {
      const float p = fraction * 100;
      // Progress is capped at 99 until the unpack ends: a fraction of 0.995 shows 99 and
      // RestoreFinishing.
      if (p > 99) {
        progress_ = 99;
        SetStatus(CloudArchiveStatus::RestoreFinishing);
      } else if (p > 0) {
        progress_ = p;
        SetStatus(CloudArchiveStatus::RestoreProcessing);
      }
    });
    std::error_code ec;
    if (!got) {
      SetStatus(CloudArchiveStatus::RestoreDownloadFailed);
    } else if (!entry.checksum.empty() && Trel::to_lower(entry.checksum) != FileMd5Hex(download)) {
      SetStatus(CloudArchiveStatus::RestoreChecksumFailed);
    } else if (fs::is_directory(saveFolder, ec) && BackupLocal(saveFolder).empty()) {
      SetStatus(CloudArchiveStatus::RestoreUnzipFailed);
    } else {
      SetStatus(FolderZip::RestoreFolder(download, saveFolder) ? CloudArchiveStatus::RestoreCompleted
                                                               : CloudArchiveStatus::RestoreUnzipFailed);
    }
  } else {
    SetStatus(CloudArchiveStatus::RestoreFromLocalBegin);
    bool known;
    {
      std::lock_guard lock(infoMutex_);
      known = !info_->localUrl.empty();
    }
    // A local archive that info_ does not yet know is looked for on disk before the restore gives
    // up.
    if (!known) known = LoadLocalInfo();
    std::string archive;
    {
      std::lock_guard lock(infoMutex_);
      archive = info_->localUrl;
    }
    // No local archive is a failure the user interface must be able to see.
    SetStatus(known && FolderZip::RestoreFolder(archive, saveFolder) ? CloudArchiveStatus::RestoreFromLocalCompleted
                                                                     : CloudArchiveStatus::RestoreFromLocalFailed);
  }
  // Reached on every path of Run, so each task ends with busy_ cleared and exactly one final
  // status posted.
  Finish();
}

void AppDataBackup::Finish() {
  // Progress is reset for the next task before busy_ is released; the status posted is the last
  // one Run set.
  progress_ = 0;
  busy_ = false;
  Post(status());
}

AppDataBackupWrapper& AppDataBackupWrapper::GetInstance() {
  // These statics are built before the instance that points to them, so they are destroyed after
  // it at exit.
  static LibraryGames games;
  static const ThisUserAccount user;
  static AppDataBackupWrapper instance(
      BackupParts{.games = &games, .user = &user, .cacheFolder = Trel::get_cache_folder()},
      Trel::bus::ravo_bus::instance());
  return instance;
}

AppDataBackupWrapper::AppDataBackupWrapper(BackupParts parts, Trel::bus::ravo_bus& bus)
    : parts_(std::move(parts)), bus_(bus) {}

void AppDataBackupWrapper::Init() {
  // Handlers are registered once, however often Init is called.
  static std::once_flag once;
  std::call_once(once, [] { GetInstance().RegisterHandlers(); });
}

void AppDataBackupWrapper::RegisterHandlers() {
  namespace bus = Trel::bus;
  // Used when GetBackup yields nothing because another app's task is still running; the handler
  // answers false.
  const auto refuse = [this](unsigned long long appId) {
    bus::post<kCloudArchiveTaskResult>(bus_, appId, std::string("Processing"));
    return false;
  };
  bus::register_handler<kGetCloudArchive>(bus_, [this](unsigned long long appId) {
    auto backup = GetBackup(appId);
    return backup ? BackupDataInfoToJson(backup->GetBackupInfo()) : std::string("{}");
  });
  bus::register_handler<kUploadCloudArchive>(bus_, [this, refuse](unsigned long long appId) {
    auto backup = GetBackup(appId);
    return backup ? backup->BackupToCloud() : refuse(appId);
  });
  bus::register_handler<kDownloadCloudArchive>(bus_, [this, refuse](unsigned long long appId) {
    auto backup = GetBackup(appId);
    return backup ? backup->RestoreFromCloud(0) : refuse(appId);
  });
  bus::register_handler<kRestoreFromLocal>(bus_, [this, refuse](unsigned long long appId) {
    auto backup = GetBackup(appId);
    return backup ? backup->RestoreFromLocal() : refuse(appId);
  });
  bus::register_handler<kGetCloudArchiveProgress>(bus_, [this](unsigned long long appId) {
    auto backup = GetBackup(appId);
    // The same text a busy object would report while no percentage is known.
    return backup ? backup->ProgressJson() : std::string(R"({"percent":0.00,"status":"Processing"})");
  });
}

std::shared_ptr<AppDataBackup> AppDataBackupWrapper::GetBackup(std::uint64_t appId) {
  std::shared_ptr<AppDataBackup> old;  // destroyed (joined) outside the lock
  std::lock_guard lock(mutex_);
  // The same app reuses its object, busy or not, so progress and status requests reach the running
  // task.
  if (current_ && current_->appId() == appId) return current_;
  // Another app's running task is never replaced: the caller gets null and refuses.
  if (current_ && current_->busy()) return nullptr;
  old = std::move(current_);
  // The new object gets its own copy of the shared parts and reads the user's encodeId in its
  // constructor.
  current_ = std::make_shared<AppDataBackup>(appId, parts_, bus_);
  return current_;
}
