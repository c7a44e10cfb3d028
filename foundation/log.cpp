#include "foundation/log.h"

#include "foundation/clock.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Trel::log {
namespace {

using namespace std::chrono_literals;

// The format text that names a place in a line of held-back lines is cut here
// (places are format texts of the code, short; this bounds one made at run time).
constexpr std::size_t kMaxFormBytes = 256;

// One place's current second (a component and the format text of its lines):
// how many of its lines went out, how many were held back since, and the last
// of those.
struct repeats {
  clock::time_point since{};
  int written = 0;
  std::uint64_t held = 0;
  level last_level = level::info;
  std::string last_stamp;
  std::string last_text;  // printable already
  std::string component;
  std::string form;  // printable already
};

struct sink {
  std::mutex mutex;
  // All below guarded by mutex, but the two atomics.
  int fd = -1;
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::uint64_t limit = kDefaultFileBytes;
  std::shared_ptr<clock> time;  // null: the steady clock
  // By component and form. Entries are only erased when nothing is held, so
  // the pointers in `pending` stay valid.
  std::unordered_map<std::string, repeats> messages;
  std::vector<repeats*> pending;  // messages with lines held back
  std::atomic<int> lowest{static_cast<int>(level::info)};
  std::atomic<bool> to_stderr{true};
};

void flush_at_exit();

// Never destroyed: threads that outlive main may still log.
sink& the_sink() {
  static sink* s = [] {
    auto* made = new sink;
    std::atexit(flush_at_exit);
    return made;
  }();
  return *s;
}

const char* level_name(level l) {
  switch (l) {
    case level::debug: return "debug";
    case level::info: return "info";
    case level::warning: return "warning";
    case level::error: return "error";
  }
  return "?";
}

std::string stamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}.{:03}", buf, ms);
}

// Control bytes as \xNN: texts from outside (a Host header, a path) must
// not forge lines or drive a terminal.
void append_printable(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 0xF];
    } else {
      out += c;
    }
  }
}

// The most bytes of the text, up to `most`, that end on a whole UTF-8 character.
std::size_t whole_characters(std::string_view text, std::size_t most) {
  if (text.size() <= most) return text.size();
  while (most > 0 && (static_cast<unsigned char>(text[most]) & 0xC0) == 0x80) --most;
  return most;
}

// The literal text of a format after its last replacement field (the closing
// quote of `name "{}"`), its escaped braces undone; empty when the format has
// no field or that text is longer than a closing phrase (64 bytes).
std::string literal_tail(std::string_view form) {
  constexpr std::size_t kMostTailBytes = 64;
  std::size_t after_field = std::string_view::npos;
  for (std::size_t i = 0; i < form.size(); ++i) {
    if (form[i] == '{') {
      if (i + 1 < form.size() && form[i + 1] == '{') {
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      for (int depth = 1; j < form.size() && depth > 0; ++j)  // a field may nest one, as in {:{}}
        depth += form[j] == '{' ? 1 : form[j] == '}' ? -1 : 0;
      after_field = j;
      i = j - 1;
    } else if (form[i] == '}' && i + 1 < form.size() && form[i + 1] == '}') {
      ++i;
    }
  }
  if (after_field == std::string_view::npos) return {};
  std::string tail;
  for (std::size_t i = after_field; i < form.size(); ++i) {
    tail += form[i];
    if ((form[i] == '{' || form[i] == '}') && i + 1 < form.size() && form[i + 1] == form[i]) ++i;
  }
  return tail.size() <= kMostTailBytes ? tail : std::string();
}

// The text as written, control bytes escaped. A text past the length cap is
// cut (not inside a UTF-8 sequence) before the literal end of its format, which
// stays (a quoted text keeps its closing quote), and says how much is missing.
std::string printable(std::string_view text, std::string_view form) {
  std::string out;
  if (text.size() <= kMaxTextBytes) {
    out.reserve(text.size() + 16);
    append_printable(out, text);
    return out;
  }
  std::string tail = literal_tail(form);
  if (!text.ends_with(tail)) tail.clear();
  const std::string_view body = text.substr(0, text.size() - tail.size());
  const std::size_t keep = whole_characters(body, kMaxTextBytes - tail.size());
  out.reserve(kMaxTextBytes + 48);
  append_printable(out, body.substr(0, keep));
  out += "...";
  append_printable(out, tail);
  out += fmt::format(" ({} more bytes)", body.size() - keep);
  return out;
}

int open_file(const std::filesystem::path& file) {
  // Only the user may read the log, from its creation on; the descriptor must
  // not leak into the games and tools we start.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::fchmod(fd, 0600);  // a log an earlier version made readable
  return fd;
}

std::uint64_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::filesystem::path older(const std::filesystem::path& file, int n) {
  auto p = file;
  p += "." + std::to_string(n);
  return p;
}

// The file moves to "<file>.1", the older ones up by one; a fresh file follows.
// When another process (a second client core handing over a link) has rotated
// the file already, ours is only opened again.
void rotate(sink& s) {
  struct stat mine {}, there {};
  const bool ours = ::fstat(s.fd, &mine) == 0 && ::stat(s.path.c_str(), &there) == 0 &&
                    mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
  ::close(s.fd);
  if (ours) {
    for (int n = kKeptFiles - 1; n >= 1; --n) ::rename(older(s.path, n).c_str(), older(s.path, n + 1).c_str());
    ::rename(s.path.c_str(), older(s.path, 1).c_str());
  }
  s.fd = open_file(s.path);
  s.size = s.fd >= 0 ? size_of(s.fd) : 0;
}

// mutex held
void emit(sink& s, const std::string& line) {
  if (s.to_stderr) std::fwrite(line.data(), 1, line.size(), stderr);
  if (s.fd < 0) return;
  if (s.size > 0 && s.size + line.size() > s.limit) rotate(s);
  if (s.fd < 0) return;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(s.fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  s.size += done;
}

std::string line_of(std::string_view when, level l, std::string_view component, std::string_view text) {
  return fmt::format("{} [{}] {}: {}\n", when, level_name(l), component, text);
}

// mutex held: the last line held back, and how many others of its place were.
void write_held(sink& s, repeats& r) {
  if (r.held == 1)
    emit(s, line_of(r.last_stamp, r.last_level, r.component, r.last_text));
  else
    emit(s, line_of(r.last_stamp, r.last_level, r.component,
                    fmt::format("{} ({} more lines of \"{}\" held back)", r.last_text, r.held - 1, r.form)));
  r.held = 0;
}

// mutex held: the counts of the seconds that have ended (all of them: `all`).
void write_due(sink& s, clock::time_point now, bool all) {
  std::erase_if(s.pending, [&](repeats* r) {
    if (!all && now - r->since < 1s) return false;
    write_held(s, *r);
    return true;
  });
}

clock::time_point now_of(const sink& s) {
  if (s.time) return s.time->now();
  return std::chrono::time_point_cast<clock::duration>(std::chrono::steady_clock::now());
}

// The counts held back go out with the program, unless another thread is
// writing (it may wait on a full standard error): the exit does not wait.
void flush_at_exit() {
  auto& s = the_sink();
  std::unique_lock lock(s.mutex, std::try_to_lock);
  if (lock.owns_lock()) write_due(s, now_of(s), true);
}

}  // namespace

std::optional<level> level_from_name(std::string_view name) {
  for (level l : {level::error, level::warning, level::info, level::debug})
    if (name == level_name(l)) return l;
  return std::nullopt;
}

bool set_file(const std::filesystem::path& file) {
  const int fd = open_file(file);
  auto& s = the_sink();
  std::lock_guard lock(s.mutex);
  write_due(s, now_of(s), true);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = fd;
  s.path = fd >= 0 ? file : std::filesystem::path();
  s.size = fd >= 0 ? size_of(fd) : 0;
  return fd >= 0;
}

void close_file() {
  auto& s = the_sink();
  std::lock_guard lock(s.mutex);
  write_due(s, now_of(s), true);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.path.clear();
}

bool has_file() {
  auto& s = the_sink();
  std::lock_guard lock(s.mutex);
  return s.fd >= 0;
}

void set_file_limit(std::uint64_t bytes) {
  auto& s = the_sink();
  std::lock_guard lock(s.mutex);
  s.limit = std::max<std::uint64_t>(bytes, 4096);
}

void set_clock(std::shared_ptr<clock> c) {
  auto& s = the_sink();
  std::lock_guard lock(s.mutex);
  write_due(s, now_of(s), true);
  s.time = std::move(c);
  s.messages.clear();
}

void flush() {
  auto& s = the_sink();
  std::lock_guard lock(s.mutex);
  write_due(s, now_of(s), true);
}

void set_level(level lowest) { the_sink().lowest = static_cast<int>(lowest); }
void set_stderr(bool on) { the_sink().to_stderr = on; }
bool enabled(level l) { return static_cast<int>(l) >= the_sink().lowest.load(std::memory_order_relaxed); }

void write(level l, std::string_view component, std::string_view form, std::string_view text) {
  std::string when = stamp();
  std::string shown = printable(text, form);
  std::string key;
  key.reserve(component.size() + 1 + form.size());
  key.append(component).append(1, '\n').append(form);

  auto& s = the_sink();
  std::lock_guard lock(s.mutex);
  const auto now = now_of(s);
  write_due(s, now, false);
  // Places are few (they are format texts of the code); only a component name
  // made at run time could grow the table, so old seconds are let go.
  if (s.messages.size() >= 4096)
    std::erase_if(s.messages, [&](const auto& m) { return m.second.held == 0 && now - m.second.since >= 1s; });
  auto& r = s.messages[key];
  if (r.written == 0 || now - r.since >= 1s) {
    r.since = now;
    r.written = 0;
  }
  if (r.written < kBurstLines) {
    ++r.written;
    emit(s, line_of(when, l, component, shown));
    return;
  }
  if (r.held++ == 0) {
    s.pending.push_back(&r);
    r.component.assign(component);
    const std::size_t keep = whole_characters(form, kMaxFormBytes);
    r.form = printable(form.substr(0, keep), {});
    if (keep < form.size()) r.form += "...";
  }
  r.last_level = l;
  r.last_stamp = std::move(when);
  r.last_text = std::move(shown);
}

}  // namespace Trel::log
