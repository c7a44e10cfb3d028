/*
 * Converts a download task to and from JSON through three tables of fields, each pairing a key
 * with a writer and an optional reader. WriteMembers and ToText walk the tables in order, so keys
 * appear in table order; FromText parses a whole object, runs every reader of all three tables,
 * then forces a few values so a restored task starts over. The Form passed to each writer decides
 * how names are encoded and whether the archive password is sealed or blanked. Passwords at rest
 * go through the user's secret box and are stored as a prefix plus hex.
 */
#include "download/task_json_fields.h"

#include "foundation/json.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/url.h"
#include "platform/secret_box.h"

#include <rapidjson/document.h>

#include <algorithm>

namespace task_json {
namespace {

using Trel::json::get_int;
using Trel::json::get_int64;
using Trel::json::get_string;
using Trel::json::get_uint64;
using rapidjson::Value;

// startTime is held in ticks of this size and written as whole seconds; reading multiplies back,
// so sub-second ticks are lost on a round trip.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
// An archive password at rest is sealed for this user; older files hold it plain.
constexpr std::string_view kSealedPrefix = "sealed:";

std::string to_hex(std::string_view bytes) {
  // Each byte becomes two lowercase digits, high nibble first: byte 0x3F gives "3f".
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string from_hex(std::string_view hex) {
  // Letters are folded to lowercase with | 0x20, so "3F" and "3f" both give byte 0x3F.
  auto value = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  // Each pair of digits becomes one byte; the loop needs both characters of a pair to be present.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(value(hex[i]) << 4 | value(hex[i + 1]));
  return out;
}

std::string seal_password(const std::string& password) {
  // An empty password is stored as an empty text, never sealed.
  if (password.empty()) return {};
  auto sealed = platform::secret_box::for_user().seal(password);
  if (!sealed) {
    // Never fall back to the clear text: the task is re-fetched from the
    // platform when its archive is opened without a password.
    Trel::log::warning("download", "the archive password of a task cannot be sealed; it is not stored");
    return {};
  }
  // The sealed bytes may hold any value, so they are hex-encoded behind the prefix to stay plain
  // JSON text.
  return std::string(kSealedPrefix) + to_hex(*sealed);
}

std::string open_password(const std::string& stored) {
  // Text without the prefix is returned as it stands, which is how plain passwords in older files
  // are read.
  if (!stored.starts_with(kSealedPrefix)) return stored;
  auto plain = platform::secret_box::for_user().open(from_hex(std::string_view(stored).substr(kSealedPrefix.size())));
  if (!plain) Trel::log::warning("download", "a stored archive password cannot be opened");
  // A sealed password that cannot be opened reads back as empty rather than as the stored hex.
  return plain.value_or(std::string());
}

void write_text(JsonWriter& w, const std::string& text) {
  w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// Free texts shown to the user are percent-encoded UTF-8.
void write_name(JsonWriter& w, const std::string& text, Form form) {
  write_text(w, form == Form::display ? Trel::url_encode(Trel::ansi_to_utf8(text)) : text);
}

// Estimates seconds left from the average speed: a 100 MB package with 51200 KB downloaded at 512
// KB/s gives (102400 - 51200) / 512 = 100. No average yet gives 0, and more downloaded than the
// package size is clamped to 0 rather than going negative.
std::int64_t remaining_seconds(const DownloadTaskInfo& t) {
  const std::uint32_t average = t.speedHistory.Average();  // KB/s
  if (average == 0) return 0;
  const std::int64_t left = static_cast<std::int64_t>(t.packageSizeMB) * 1024 - t.downloadedKB;
  return std::max<std::int64_t>(0, left) / static_cast<std::int64_t>(average);
}

// One JSON member: the writer is given the Form, and a null reader marks a value computed at write
// time that FromText skips.
struct Field {
  const char* key;
  void (*write)(JsonWriter&, const DownloadTaskInfo&, Form);
  void (*read)(const Value&, const char*, DownloadTaskInfo&);  // null: not read back
};

// The field macros build a Field whose writer and reader both name the same member, so a key
// cannot be written from one member and read into another.
#define TEXT_FIELD(key, member)                                                                  \
  Field {                                                                                        \
    key, [](JsonWriter& w, const DownloadTaskInfo& t, Form) { write_text(w, t.member); },        \
        [](const Value& v, const char* k, DownloadTaskInfo& t) { t.member = get_string(v, k); } \
  }
// Like TEXT_FIELD, but the display form writes the text percent-encoded as UTF-8; the reader takes
// the text back as stored.
#define NAME_FIELD(key, member)                                                                  \
  Field {                                                                                        \
    key, [](JsonWriter& w, const DownloadTaskInfo& t, Form f) { write_name(w, t.member, f); },   \
        [](const Value& v, const char* k, DownloadTaskInfo& t) { t.member = get_string(v, k); } \
  }
#define INT_FIELD(key, member)                                                                \
  Field {                                                                                     \
    key, [](JsonWriter& w, const DownloadTaskInfo& t, Form) { w.Int(t.member); },             \
        [](const Value& v, const char* k, DownloadTaskInfo& t) { t.member = get_int(v, k); } \
  }
#define INT64_FIELD(key, member)                                                                \
  Field {                                                                                       \
    key, [](JsonWriter& w, const DownloadTaskInfo& t, Form) { w.Int64(t.member); },             \
        [](const Value& v, const char* k, DownloadTaskInfo& t) { t.member = get_int64(v, k); } \
  }

// "id" to "password": also the members of a running patch job.
const Field kHead[] = {
    {"id", [](JsonWriter& w, const DownloadTaskInfo& t, Form) { w.Uint64(t.appId); },
     [](const Value& v, const char* k, DownloadTaskInfo& t) { t.appId = get_uint64(v, k); }},
    INT_FIELD("type", type),
    NAME_FIELD("projectName", projectName),
    NAME_FIELD("name", name),
    TEXT_FIELD("downloadTorrentURL", downloadTorrentURL),
    TEXT_FIELD("torrentFilePath", torrentFilePath),
    TEXT_FIELD("downloadToFolder", downloadToFolder),
    TEXT_FIELD("completedTime", completedTime),
    TEXT_FIELD("setupExePath", setupExePath),
    INT_FIELD("packageSizeMB", packageSizeMB),
    INT_FIELD("installDiskSpaceMB", installDiskSpaceMB),
    {"startTime", [](JsonWriter& w, const DownloadTaskInfo& t, Form) { w.Int64(t.startTime / kTicksPerSecond); },
     [](const Value& v, const char* k, DownloadTaskInfo& t) { t.startTime = get_int64(v, k) * kTicksPerSecond; }},
    TEXT_FIELD("version", version),
    INT64_FIELD("lastUpdatedTime", lastUpdatedTime),
    {"packageId", [](JsonWriter& w, const DownloadTaskInfo& t, Form) { w.Uint64(static_cast<std::uint64_t>(t.packageId)); },
     [](const Value& v, const char* k, DownloadTaskInfo& t) { t.packageId = static_cast<std::int64_t>(get_uint64(v, k)); }},
    TEXT_FIELD("installToFolder", installToFolder),
    TEXT_FIELD("iconUrl", iconUrl),
    TEXT_FIELD("hCoverUrl", hCoverUrl),
    TEXT_FIELD("vCoverUrl", vCoverUrl),
    {"percent",
     [](JsonWriter& w, const DownloadTaskInfo& t, Form) {
       // Progress is computed from the task each time it is written; only the percent is used
       // here.
       float percent = 0;
       std::int32_t shown = 0;
       GetTaskProgress(t, percent, shown);
       w.Double(percent);
     },
     nullptr},
    {"speedKB", [](JsonWriter& w, const DownloadTaskInfo& t, Form) { w.Int(t.speedKB); }, nullptr},
    INT64_FIELD("downloadedKB", downloadedKB),
    {"remainingTime", [](JsonWriter& w, const DownloadTaskInfo& t, Form) { w.Int64(remaining_seconds(t)); }, nullptr},
    // The password never leaves the process in a reply or push.
    {"password",
     [](JsonWriter& w, const DownloadTaskInfo& t, Form f) {
       // Only the stored form carries the password, sealed; every other form writes an empty text
       // under the key.
       write_text(w, f == Form::stored ? seal_password(t.password) : std::string());
     },
     [](const Value& v, const char* k, DownloadTaskInfo& t) { t.password = open_password(get_string(v, k)); }},
};

// Written only when all members are asked for; statusRaw is the number read back, status is its
// name, computed and never read.
const Field kTail[] = {
    {"statusRaw", [](JsonWriter& w, const DownloadTaskInfo& t, Form) { w.Int(t.status); },
     [](const Value& v, const char* k, DownloadTaskInfo& t) { t.status = get_int(v, k); }},
    {"status",
     [](JsonWriter& w, const DownloadTaskInfo& t, Form) {
       // The name comes from the shown status GetTaskProgress yields, which need not equal the raw
       // status written under statusRaw.
       float percent = 0;
       std::int32_t shown = 0;
       GetTaskProgress(t, percent, shown);
       write_text(w, TaskStatusName(shown));
     },
     nullptr},
};

// Kept only in the stored form: what a restored task needs to download and
// install as the platform described it.
const Field kStoredOnly[] = {
    TEXT_FIELD("postfix", postfix),
    INT_FIELD("autoUpdateBehavior", autoUpdateBehavior),
    {"paused", [](JsonWriter& w, const DownloadTaskInfo& t, Form) { w.Bool(t.paused); },
     [](const Value& v, const char* k, DownloadTaskInfo& t) { t.paused = Trel::json::get_bool(v, k); }},
};

template <std::size_t N>
void write_all(JsonWriter& w, const DownloadTaskInfo& t, Form form, const Field (&fields)[N]) {
  // The key is written before its value, so each writer must emit exactly one JSON value.
  for (const Field& f : fields) {
    w.Key(f.key);
    f.write(w, t, form);
  }
}

template <std::size_t N>
void read_all(const Value& v, DownloadTaskInfo& t, const Field (&fields)[N]) {
  // Fields with a null reader are skipped, so computed values such as percent never land in the
  // task.
  for (const Field& f : fields)
    if (f.read) f.read(v, f.key, t);
}

}  // namespace

// Writes members only; the caller opens and closes the object. With all false only the head is
// written; the stored-only members follow the tail only in the stored form.
void WriteMembers(JsonWriter& writer, const DownloadTaskInfo& task, Form form, bool all) {
  write_all(writer, task, form, kHead);
  if (!all) return;
  write_all(writer, task, form, kTail);
  if (form == Form::stored) write_all(writer, task, form, kStoredOnly);
}

std::string ToText(const DownloadTaskInfo& task, Form form) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  WriteMembers(writer, task, form, true);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

DownloadTaskPtr FromText(const std::string& text) {
  rapidjson::Document doc;
  // Iterative: a stored row is outside input and may nest without end.
  doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) return nullptr;
  auto task = std::make_shared<DownloadTaskInfo>();
  // All three tables are read whatever form wrote the text, so a text without some members still
  // goes through every reader.
  read_all(doc, *task, kHead);
  read_all(doc, *task, kTail);
  read_all(doc, *task, kStoredOnly);
  // The install space is raised to at least 1.25 times the package size: a 1000 MB package gets at
  // least 1250 MB.
  const auto least = static_cast<std::int32_t>(static_cast<double>(task->packageSizeMB) * 1.25);
  if (task->installDiskSpaceMB < least) task->installDiskSpaceMB = least;
  // Any status other than completed becomes waiting, and percent and speed are zeroed, so a
  // restored task starts idle.
  if (task->status != taskCompleted) task->status = taskWaiting;
  task->percent = 0;
  task->speedKB = 0;
  return task;
}

}  // namespace task_json
