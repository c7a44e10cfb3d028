#include "download/seven_zip.h"

#include "foundation/deployment.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <future>
#include <memory>

namespace sevenzip {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

struct Run {
  int code = -1;         // the exit code, -1 when the tool did not start
  bool stopped = false;  // the stop came while it ran
};

// Runs the tool with its output read here. The archive's password goes on
// the tool's standard input, which it reads when no "-p" switch is given: a
// command line is readable by every process of the user
// (/proc/<pid>/cmdline). Standard input is always a pipe that ends, so an
// encrypted archive never waits for a terminal.
//
// A stop asks the tool to end (SIGTERM) and kills it once kStopGrace has
// passed; its output is read until it ends either way, so its exit code is
// known when this returns.
Run RunReading(const std::vector<std::string>& argv, const std::string& password,
               const std::function<void(std::string_view)>& chunk, std::vector<std::string> environment,
               const std::stop_token& stop) {
  platform::unique_fd readEnd, writeEnd;
  if (!platform::make_pipe(readEnd, writeEnd)) return {};
  platform::unique_fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return {};
  platform::spawn_options options;
  options.stdout_fd = writeEnd.get();
  options.stderr_to_stdout = true;
  options.stdin_text = password + "\n";
  options.environment = std::move(environment);
  const platform::spawn_result child = platform::spawn(argv, options);
  writeEnd.reset();
  if (child.pid < 0) return {};
  // Taken before the watcher can reap the tool: a signal sent through it
  // never reaches another process that took the tool's number.
  const platform::unique_fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  auto exited = std::make_shared<std::promise<int>>();
  auto code = exited->get_future();
  platform::child_watcher::instance().watch(child.pid, [exited](bool, int exitCode) { exited->set_value(exitCode); });
  const auto signal = [&](int number) {
    if (pidfd) ::syscall(SYS_pidfd_send_signal, pidfd.get(), number, nullptr, 0);
    else ::kill(child.pid, number);
  };
  const std::stop_callback onStop(stop, [&wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake.get(), &one, sizeof one);
  });

  enum class Phase { running, asked, killed } phase = Phase::running;
  std::chrono::steady_clock::time_point deadline;
  // A whole pipe's worth at a time: a listing of many entries runs to
  // megabytes, and smaller reads keep the tool waiting on a full pipe.
  constexpr std::size_t kBuffer = 64 * 1024;
  const auto buffer = std::make_unique<char[]>(kBuffer);
  for (;;) {
    if (phase == Phase::asked && std::chrono::steady_clock::now() >= deadline) {
      signal(SIGKILL);
      phase = Phase::killed;
    }
    int timeout = -1;
    if (phase == Phase::asked) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    pollfd fds[2] = {{readEnd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    const int ready = ::poll(fds, phase == Phase::running ? 2 : 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (phase == Phase::running && fds[1].revents != 0) {
      signal(SIGTERM);
      phase = Phase::asked;
      deadline = std::chrono::steady_clock::now() + Trel::scaled(kStopGrace);
    }
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(readEnd.get(), buffer.get(), kBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    chunk(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
  }
  // The output has ended, and so, nearly always, has the tool; one that
  // closed its output early still ends within the grace once stopped.
  if (phase != Phase::killed && stop.stop_requested()) {
    if (phase == Phase::running) deadline = std::chrono::steady_clock::now() + Trel::scaled(kStopGrace);
    if (code.wait_until(deadline) != std::future_status::ready) signal(SIGKILL);
  }
  const int exitCode = code.get();
  // A tool that finished its work as the stop came has done it whole.
  return {exitCode, exitCode != 0 && (phase != Phase::running || stop.stop_requested())};
}

}  // namespace

void ListingParser::Feed(std::string_view chunk) {
  if (!partial_.empty()) {
    const auto end = chunk.find('\n');
    if (end == std::string_view::npos) {
      partial_.append(chunk);
      return;
    }
    partial_.append(chunk.substr(0, end));
    Line(partial_);
    partial_.clear();
    chunk.remove_prefix(end + 1);
  }
  for (auto end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n')) {
    Line(chunk.substr(0, end));
    chunk.remove_prefix(end + 1);
  }
  partial_.assign(chunk);
}

std::vector<Entry> ListingParser::Finish() {
  if (!partial_.empty()) Line(partial_);
  partial_.clear();
  return std::move(entries_);
}

void ListingParser::Line(std::string_view line) {
  line = Trim(line);
  if (!inEntries_) {
    inEntries_ = line == "----------";
    return;
  }
  const auto eq = line.find(" = ");
  if (eq == std::string_view::npos) return;
  const std::string_view key = line.substr(0, eq), value = line.substr(eq + 3);
  if (key == "Path") {
    entries_.push_back({std::string(value), false});
  } else if (entries_.empty()) {
    return;
  } else if (key == "Attributes") {
    // "A lrwxrwxrwx": the Unix mode after the Windows letters.
    const auto space = value.find(' ');
    if (space != std::string_view::npos && value.substr(space + 1).starts_with('l')) entries_.back().link = true;
  } else if ((key == "Symbolic Link" || key == "Hard Link") && !value.empty()) {
    entries_.back().link = true;
  }
}

std::vector<Entry> ParseListing(std::string_view listing) {
  ListingParser parser;
  parser.Feed(listing);
  return parser.Finish();
}

std::string FindUnsafeEntry(const std::vector<Entry>& entries) {
  for (const auto& entry : entries) {
    const std::string& p = entry.path;
    if (entry.link || p.empty() || p.front() == '/' || p.front() == '\\' || (p.size() > 1 && p[1] == ':'))
      return p.empty() ? std::string("(empty name)") : p;
    std::string_view rest = p;
    while (true) {
      const auto sep = rest.find_first_of("/\\");
      if (rest.substr(0, sep) == "..") return p;
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
    }
  }
  return {};
}

int LastPercent(std::string_view output) {
  const auto pos = output.rfind('%');
  if (pos == std::string_view::npos || pos == 0) return -1;
  std::size_t start = pos;
  while (start > 0 && output[start - 1] >= '0' && output[start - 1] <= '9' && pos - start < 3) --start;
  if (start == pos) return LastPercent(output.substr(0, pos));
  int value = 0;
  for (std::size_t i = start; i < pos; ++i) value = value * 10 + (output[i] - '0');
  return value > 100 ? -1 : value;
}

Outcome Extract(const std::string& tool, const std::string& archive, const std::string& target,
                const std::string& password, const std::function<void(int)>& percent, std::stop_token stop) {
  if (::access(tool.c_str(), X_OK) != 0) return {Result::kToolMissing, tool};
  if (stop.stop_requested()) return {Result::kStopped, "before the start"};
  ListingParser listing;
  // The listing's times are not read. Without TZ, glibc looks at
  // /etc/localtime again for every time the tool formats, two per entry: half
  // the listing of a package of many files.
  const Run listed = RunReading({tool, "l", "-slt", "-bd", "--", archive}, password,
                                [&](std::string_view s) { listing.Feed(s); }, {"TZ=UTC"}, stop);
  if (listed.stopped) return {Result::kStopped, "while listing"};
  if (listed.code != 0) return {Result::kListFailed, "exit code " + std::to_string(listed.code)};
  if (auto bad = FindUnsafeEntry(listing.Finish()); !bad.empty()) return {Result::kUnsafeEntry, bad};
  int last = -1;
  const Run unpacked = RunReading({tool, "x", "-y", "-bsp1", "-bso0", "-o" + target, "--", archive}, password,
                                  [&](std::string_view s) {
                                    const int p = LastPercent(s);
                                    if (p >= 0 && p != last && percent) percent(last = p);
                                  },
                                  {}, stop);
  if (unpacked.stopped) return {Result::kStopped, "at " + std::to_string(std::max(last, 0)) + "%"};
  if (unpacked.code != 0) return {Result::kExtractFailed, "exit code " + std::to_string(unpacked.code)};
  // A short unpack ends before the tool shows its last percent.
  if (percent && last != 100) percent(100);
  return {};
}

}  // namespace sevenzip
