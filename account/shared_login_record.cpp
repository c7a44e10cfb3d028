/*
 * Writes the login record into both named files of the layout. Write holds the mutex and calls
 * Publish once for each segment name. Publish builds the record in a ".writing" scratch file,
 * flushes it, then renames it over the published file. The constructor removes scratch files left
 * over from an earlier run, and Instance makes one writer for the process from the runtime folder,
 * or none.
 */
#include "account/shared_login_record.h"

#include "foundation/log.h"
#include "platform/known_folders.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>

namespace {

constexpr char kLog[] = "loginrecord";
namespace bip = boost::interprocess;

// Owner read and write only: the record says who is signed in.
bip::permissions OwnerOnly() {
  bip::permissions p;
  // Given to the file creation, so the scratch file, and the published file it is renamed to, can
  // be read and written by the owner only.
  p.set_permissions(0600);
  return p;
}

void Fill(login_record::segment& file, const login_record::values& record) {
  login_record::text_allocator allocator(file.get_segment_manager());
  auto text = [&](const char* name, const std::string& value) {
    file.construct<login_record::text>(name)(value.data(), value.size(), allocator);
  };
  text(login_record::kLoginName, record.loginName);
  text(login_record::kUserId, record.userId);
  text(login_record::kPassword, record.password);
  text(login_record::kToken, record.token);
  text(login_record::kNick, record.nick);
  file.construct<std::uint64_t>(login_record::kRavoId)(record.ravoId);
}

}  // namespace

SharedLoginRecord* SharedLoginRecord::Instance() {
  static SharedLoginRecord* instance = []() -> SharedLoginRecord* {
    auto folder = platform::runtime_folder();
    if (folder.empty()) {
      Trel::log::error(kLog, "no private runtime folder: the login record is not published");
      return nullptr;
    }
    return new SharedLoginRecord(folder);  // lives until the process ends
  }();
  return instance;
}

SharedLoginRecord::SharedLoginRecord(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::error_code ec;
  for (const char* name : login_record::kSegmentNames) std::filesystem::remove(Scratch(name), ec);
}

std::filesystem::path SharedLoginRecord::Scratch(const char* segmentName) const {
  return folder_ / (std::string(segmentName) + ".writing");
}

bool SharedLoginRecord::Write(const std::string& loginName, const std::string& userId, const std::string& password,
                              const std::string& token, const std::string& nick, std::uint64_t ravoId) {
  return Write(login_record::values{loginName, userId, password, token, nick, ravoId});
}

bool SharedLoginRecord::Write(const login_record::values& record) {
  std::lock_guard lock(mutex_);
  bool all = true;
  // Publish comes first in the expression, so a failure on the first name does not skip the
  // second.
  for (const char* name : login_record::kSegmentNames) all = Publish(name, record) && all;
  return all;
}

bool SharedLoginRecord::Publish(const char* segmentName, const login_record::values& record) {
  const auto scratch = Scratch(segmentName);
  std::error_code ec;
  // A leftover scratch of the same name would make the create_only open fail.
  std::filesystem::remove(scratch, ec);
  try {
    {
      // The block closes the segment before the rename.
      login_record::segment file(bip::create_only, scratch.c_str(), login_record::kSegmentSize, nullptr, OwnerOnly());
      Fill(file, record);
      file.flush();
    }
    std::filesystem::rename(scratch, File(segmentName));
    return true;
  } catch (const bip::bad_alloc&) {
    // bad_alloc is how a record too large for kSegmentSize shows; the published file stays as it
    // was.
    Trel::log::warning(kLog, "record {} not replaced: its texts do not fit in {} bytes", segmentName,
                       login_record::kSegmentSize);
  } catch (const std::exception& e) {
    Trel::log::error(kLog, "record {} not replaced: {}", segmentName, e.what());
  }
  // The partial scratch is removed so that no half-written file stays behind.
  std::filesystem::remove(scratch, ec);
  return false;
}
