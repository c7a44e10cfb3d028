#pragma once
// App manifests: "app_<id>.manifest" in the apps folder of a library, beside
// the game's own folder. Its presence marks the game installed; it keeps the
// installed package and the user's per-game settings.
//
//   {
//     AppManifest manifest(appId, /*writeBack=*/true, appsFolder);
//     manifest.info.language = "en";
//   }   // closing writes the file once
//
// A manifest opened with write-back holds a per-file lock until it is
// closed, so two writers (the user's settings change, an install's end) never
// lose each other's change; the file is replaced whole (written beside it and
// renamed), so a crash never leaves it empty or half written. An empty folder
// (a game whose install folder is gone) reads and writes nothing.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct app_manifest_info {
  std::uint64_t appid = 0;
  std::string name;  // UTF-8
  std::string project;
  std::string region = "CN";
  std::string realRunExePath;  // kept in memory only
  std::int64_t lastUpdated = 0;
  std::string version;
  std::string language = "zh_Hans";
  std::int32_t autoUpdateBehavior = 0;  // 0 to 3
  std::int32_t cloudStorage = 0;
  bool isGameOverlayerEnable = false;
  std::int64_t package = 0;
};

class AppManifest {
 public:
  AppManifest(std::uint64_t appId, bool writeBack, std::string folder);
  // Writes once when opened with write-back and not written yet.
  ~AppManifest();
  AppManifest(const AppManifest&) = delete;
  AppManifest& operator=(const AppManifest&) = delete;

  // folder + "app_<id>.manifest" of the id it was opened for (an "appid"
  // inside the file never moves it); "" when the folder is empty.
  std::string GetPath() const { return path_; }
  // The same path without opening anything.
  static std::string PathFor(std::uint64_t appId, std::string folder);
  // Reads the file into the record; an unreadable or unparsable file changes nothing.
  void ReadFile();
  // The file's text: pretty-printed JSON, members in their fixed order.
  std::string ToJson() const;
  // Writes now (and not again on close). False when nothing was written.
  bool Write();
  // True when the file exists but is not a manifest (not a JSON object).
  bool Unreadable() const { return unreadable_; }
  // Closing will not write.
  void Discard() { written_ = true; }

  // The record read from `text` on top of `start`: a text that is not a JSON
  // object leaves `start`; the four user values change only when
  // "user_custom_config" is there.
  static app_manifest_info ParseJson(const std::string& text, app_manifest_info start = {});

  // The manifest's record, opened without write-back.
  static app_manifest_info GetAppManifest(std::uint64_t appId, const std::string& folder);
  // Every "app_<7 or 8 digits>.manifest" file of the folder (files only, in
  // listing order), read.
  static std::vector<app_manifest_info> GetAllAppManifest(const std::string& folder);
  // The file name's app id, 0 for a name that is not a manifest's.
  static std::uint64_t AppIdOfFileName(const std::string& name);

  app_manifest_info info;

 private:
  std::string path_;
  bool written_ = false;
  bool unreadable_ = false;
  bool writeBack_ = false;
  std::shared_ptr<std::mutex> fileLock_;  // held from opening to closing when writing back
};
