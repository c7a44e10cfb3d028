#pragma once
// SharedLoginRecord: publishes who is signed in to other programs of the same
// user, in the two files of account/login_record_layout.h.
//
// Each Write publishes the whole record or nothing: a record whose texts do
// not fit in a segment leaves the previous record whole (and is logged,
// without its values). Writes are serialised by the object's mutex; readers
// never need a lock (see the layout header).

#include "account/login_record_layout.h"

#include <filesystem>
#include <mutex>
#include <string>

class SharedLoginRecord {
 public:
  // The process's writer, made on the first call (the first successful
  // login), publishing into the per-user runtime folder. Null when that
  // folder is unusable; the login goes on without a record.
  static SharedLoginRecord* Instance();

  // Publishes into `folder`. Removes half-written files a crash may have left;
  // a published record stays until the next Write replaces it.
  explicit SharedLoginRecord(std::filesystem::path folder);
  SharedLoginRecord(const SharedLoginRecord&) = delete;
  SharedLoginRecord& operator=(const SharedLoginRecord&) = delete;

  // True when both files now hold these values.
  bool Write(const std::string& loginName, const std::string& userId, const std::string& password,
             const std::string& token, const std::string& nick, std::uint64_t ravoId);
  bool Write(const login_record::values& record);

  // The file of one segment name.
  std::filesystem::path File(const char* segmentName) const { return folder_ / segmentName; }

 private:
  bool Publish(const char* segmentName, const login_record::values& record);
  std::filesystem::path Scratch(const char* segmentName) const;

  const std::filesystem::path folder_;
  std::mutex mutex_;  // one write at a time
};
