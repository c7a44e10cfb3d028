/*
 * Moves one game's save folder for one user. Target type 1 runs `Upload`, which zips the folder
 * into a cache archive and puts it at a fixed object key. Type 2 runs `Download`, which gets that
 * object into the same archive path, checks it and unpacks it. Both fetch temporary storage
 * credentials from the local API on `port_`, and post each outcome there as JSON with a status
 * code and its name. Integrity rests on MD5: the archive's digest must match a plain-MD5 ETag, and
 * on download also the checksum the cloud record names. Store progress callbacks update per-mille
 * counters on the object.
 */
#include "stovra/remote_storage_core.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>

#include "foundation/files.h"
#include "foundation/json.h"
#include "foundation/request.h"
#include "gameservices/folder_zip.h"
#include "webapi/cipher.h"

namespace {

// Indexed by status code, so the order must follow the status constants' values. The 18 names
// cover codes 0 to 17.
constexpr const char* kStatusNames[] = {
    "DoNotAllow",          "NoProcess",          "Processing",         "IndexError",        "InvalidApp",
    "StandByProcess",      "UploadProcessBegin", "UploadProcessing",   "UploadCompleted",   "RestoreProcessBegin",
    "RestoreProcessing",   "RestoreFinishing",   "RestoreCompleted",   "UploadFailed",      "RestoreDownloadFailed",
    "RestoreChecksumFailed", "RestoreUnzipFailed", "SavedataNotFoundOrEmpty",
};

std::string local_url(int port, const char* path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

// One line on stdout with the store's code, message and request id.
void print_failure(const char* what, const Trel::ObjectStoreResult& r) {
  std::cout << what << ",code:" << r.code << ",message:" << r.message << ",requestId:" << r.request_id << std::endl;
}

}  // namespace

// Out-of-range codes map to the first name: both -1 and 18 give "DoNotAllow".
const char* RemoteStorageStatusName(int status) {
  return status >= 0 && status < static_cast<int>(std::size(kStatusNames)) ? kStatusNames[status] : kStatusNames[0];
}

// `targetPath` is decoded once here, and all later steps use the decoded path.
RemoteStorageCore::RemoteStorageCore(const RemoteStorageOptions& options, int port, std::string data_folder,
                                     bool allow_http_storage)
    : ravoId_(options.ravoId),
      appId_(options.appId),
      token_(options.token),
      nonce_(options.nonce),
      expectedChecksum_(options.checksum),
      targetPath_(DecodeTargetPath(options.targetPath)),
      targetType_(options.targetType),
      port_(port),
      dataFolder_(std::move(data_folder)),
      allowHttpStorage_(allow_http_storage) {}

// -1 for any other type. The program's `main` rejects those types before constructing the core.
int RemoteStorageCore::Run() {
  switch (targetType_) {
    case 1: return Upload();
    case 2: return Download();
    default: return -1;
  }
}

// Uses `<data>/cache/<appId>/<ravoId>/savedata.zip`. A folder that cannot be created is not
// reported here; it surfaces as a zip or download failure.
std::string RemoteStorageCore::GetArchivePath() const {
  const std::filesystem::path folder =
      std::filesystem::path(dataFolder_) / "cache" / std::to_string(appId_) / std::to_string(ravoId_);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return (folder / "savedata.zip").string();
}

// Upload and download use the same key, so a download fetches what the last upload for this app
// and user stored.
std::string RemoteStorageCore::ObjectKey() const {
  return "savedata/" + std::to_string(appId_) + "/" + std::to_string(ravoId_) + "/savedata.zip";
}

// Any reply without an object "result" yields a config with empty fields, which `Transfer` treats
// as a refusal because `accessKeyId` is empty.
Trel::AliOSSConfig RemoteStorageCore::RequestCredentials() const {
  rapidjson::StringBuffer body;
  rapidjson::Writer<rapidjson::StringBuffer> w(body);
  w.StartObject();
  w.Key("ravoId"), w.Uint64(ravoId_);
  w.Key("token"), w.String(token_.data(), static_cast<rapidjson::SizeType>(token_.size()));
  w.Key("key"), w.String("rs");
  w.EndObject();
  const std::string reply = Trel::request::post(local_url(port_, "/oss"), body.GetString());

  Trel::AliOSSConfig config;
  Trel::json_document doc(reply);
  const rapidjson::Value* result = doc.find_member("result");
  if (result == nullptr || !result->IsObject()) return config;
  config.accessKeyId = Trel::json::get_string(*result, "accessKeyId");
  config.accessKeySecret = Trel::json::get_string(*result, "accessKeySecret");
  config.ossEndpoint = Trel::json::get_string(*result, "ossEndpoint");
  config.bucketName = Trel::json::get_string(*result, "bucketName");
  config.securityToken = Trel::json::get_string(*result, "securityToken");
  return config;
}

// The members `fileModifyTime` and `nonce` are left out of the JSON when they are 0 or empty. The
// reply to the post is ignored.
void RemoteStorageCore::ReportProgress(int status, int percent, const std::string& checksum,
                                       std::int64_t fileModifyTime) const {
  rapidjson::StringBuffer body;
  rapidjson::Writer<rapidjson::StringBuffer> w(body);
  w.StartObject();
  w.Key("ravoId"), w.Uint64(ravoId_);
  w.Key("appId"), w.Uint64(appId_);
  w.Key("status"), w.Int(status);
  w.Key("statusStr"), w.String(RemoteStorageStatusName(status));
  w.Key("percent"), w.Int(percent);
  w.Key("fileType"), w.String(fileType_.c_str());
  w.Key("checksum"), w.String(checksum.data(), static_cast<rapidjson::SizeType>(checksum.size()));
  // The save's time as packed: a file written after packing must not be
  // claimed by the cloud record (it would then never be uploaded).
  if (fileModifyTime != 0) w.Key("fileModifyTime"), w.Int64(fileModifyTime);
  if (!nonce_.empty()) w.Key("nonce"), w.String(nonce_.data(), static_cast<rapidjson::SizeType>(nonce_.size()));
  w.EndObject();
  Trel::request::post(local_url(port_, "/remotestorageprogress"), body.GetString());
}

// 5 MiB done out of 20 MiB gives `transferredMB_` 5 and `perMille_` 250. The clamp keeps an
// over-reported count at 1000.
bool RemoteStorageCore::OnTransferProgress(std::uint64_t transferred, std::uint64_t total) {
  // An unknown or empty total gives no per mille rather than a division by zero.
  if (total == 0) return true;
  transferred = std::min(transferred, total);
  totalBytes_ = static_cast<std::int64_t>(total);
  transferredMB_ = static_cast<std::int64_t>(transferred / 1048576);
  perMille_ = static_cast<int>(transferred * 1000 / total);
  return true;
}

// Fetches credentials again for each transfer. On refusal it reports `DoNotAllow` itself, so
// callers return without a second report.
std::optional<Trel::ObjectStoreResult> RemoteStorageCore::Transfer(bool put, const std::string& archive) {
  const Trel::AliOSSConfig config = RequestCredentials();
  if (config.accessKeyId.empty()) {
    ReportProgress(DoNotAllow, 0, "");
    return std::nullopt;
  }
  const Trel::ObjectStore store(config, allowHttpStorage_);
  const auto progress = [this](std::uint64_t done, std::uint64_t total) { return OnTransferProgress(done, total); };
  return put ? store.PutObject(ObjectKey(), archive, progress) : store.GetObject(ObjectKey(), archive, progress);
}

int RemoteStorageCore::Upload() {
  const std::string archive = GetArchivePath();
  // Taken before zipping, so a file written during the zip counts as newer than the cloud record.
  const std::int64_t packed_time = Trel::get_newest_write_time(targetPath_);
  if (!FolderZip::ZipFolder(targetPath_, archive)) {
    ReportProgress(UploadFailed, 0, "");
    return UploadFailed;
  }
  const auto result = Transfer(true, archive);
  if (!result) return DoNotAllow;
  if (!result->ok) {
    print_failure("PutObject fail", *result);
    ReportProgress(UploadFailed, 0, "");
    return UploadFailed;
  }
  // The digest is of the local archive, compared with what the store reported for the put.
  const std::string md5 = GetFileMd5(archive);
  if (md5.empty() || !EtagMatches(md5, result->etag)) {
    // The storage holds other bytes than we sent: that object must not
    // become the cloud record.
    std::cout << "PutObject fail,code:InvalidDigest,message:stored " << result->etag << " for " << md5 << std::endl;
    ReportProgress(UploadFailed, 0, "");
    return UploadFailed;
  }
  // Only a verified upload reports its checksum and the packed time.
  ReportProgress(UploadCompleted, 100, md5, packed_time);
  return UploadCompleted;
}

int RemoteStorageCore::Download() {
  // Overwrites the cache archive that a previous upload or download left at this path.
  const std::string archive = GetArchivePath();
  const auto result = Transfer(false, archive);
  if (!result) return DoNotAllow;
  if (!result->ok) {
    print_failure("getObject fail", *result);
    ReportProgress(RestoreDownloadFailed, 0, "");
    return RestoreDownloadFailed;
  }
  // Nothing is unpacked from an archive that is not the one the storage
  // holds or the one the cloud record names.
  const std::string md5 = GetFileMd5(archive);
  // An empty `expectedChecksum_` skips the record check, and only the storage ETag is compared.
  if (md5.empty() || !EtagMatches(md5, result->etag) ||
      (!expectedChecksum_.empty() && !SameMd5(md5, expectedChecksum_))) {
    std::cout << "getObject fail,code:ChecksumMismatch,message:got " << md5 << ", storage " << result->etag
              << ", record " << expectedChecksum_ << std::endl;
    ReportProgress(RestoreChecksumFailed, 0, "");
    return RestoreChecksumFailed;
  }
  // Only an archive that passed every check above is unpacked.
  if (UnzipIntoParentFolder(archive, targetPath_)) {
    ReportProgress(RestoreCompleted, 100, "");
    return RestoreCompleted;
  }
  ReportProgress(RestoreUnzipFailed, 0, "");
  return RestoreUnzipFailed;
}

std::string GetFileMd5(const std::string& path) { return Md5HexOfFile(path); }

// Lengths must be equal, then letters compare without case: "AB12" matches "ab12".
bool SameMd5(const std::string& md5, const std::string& other) {
  return md5.size() == other.size() &&
         std::equal(md5.begin(), md5.end(), other.begin(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
         });
}

// Only a 32-character hex ETag is compared with the digest. Any other form, such as one with
// quotes or a '-' suffix, is accepted unchecked.
bool EtagMatches(const std::string& md5, const std::string& etag) {
  const bool plain_md5 = etag.size() == 32 && std::all_of(etag.begin(), etag.end(), [](char c) {
                           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                         });
  return !plain_md5 || SameMd5(md5, etag);
}

bool UnzipIntoParentFolder(const std::string& archive, const std::string& save_folder) {
  return FolderZip::RestoreFolder(archive, save_folder);
}
