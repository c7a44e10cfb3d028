#include "download/seven_zip.h"

#include "platform/process.h"
#include "platform/unique_fd.h"

#include <unistd.h>

#include <cerrno>
#include <future>

namespace sevenzip {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// Runs the tool with its output read here; the exit code, or -1 when it did
// not start. The archive's password goes on the tool's standard input, which
// it reads when no "-p" switch is given: a command line is readable by every
// process of the user (/proc/<pid>/cmdline). Standard input is always a pipe
// that ends, so an encrypted archive never waits for a terminal.
int RunReading(const std::vector<std::string>& argv, const std::string& password,
               const std::function<void(std::string_view)>& chunk) {
  platform::unique_fd readEnd, writeEnd;
  if (!platform::make_pipe(readEnd, writeEnd)) return -1;
  platform::spawn_options options;
  options.stdout_fd = writeEnd.get();
  options.stderr_to_stdout = true;
  options.stdin_text = password + "\n";
  auto exited = std::make_shared<std::promise<int>>();
  auto code = exited->get_future();
  platform::start(argv, options, [exited](bool started, int exitCode) { exited->set_value(started ? exitCode : -1); });
  writeEnd.reset();
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    chunk(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  return code.get();
}

}  // namespace

std::vector<Entry> ParseListing(std::string_view listing) {
  std::vector<Entry> entries;
  bool inEntries = false;
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    std::string_view line = Trim(listing.substr(0, end));
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    if (!inEntries) {
      inEntries = line == "----------";
      continue;
    }
    const auto eq = line.find(" = ");
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 3);
    if (key == "Path") {
      entries.push_back({std::string(value), false});
    } else if (entries.empty()) {
      continue;
    } else if (key == "Attributes") {
      // "A lrwxrwxrwx": the Unix mode after the Windows letters.
      const auto space = value.find(' ');
      if (space != std::string_view::npos && value.substr(space + 1).starts_with('l')) entries.back().link = true;
    } else if ((key == "Symbolic Link" || key == "Hard Link") && !value.empty()) {
      entries.back().link = true;
    }
  }
  return entries;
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
                const std::string& password, const std::function<void(int)>& percent) {
  if (::access(tool.c_str(), X_OK) != 0) return {Result::kToolMissing, tool};
  std::string listing;
  const int listed = RunReading({tool, "l", "-slt", "-bd", "--", archive}, password,
                                [&](std::string_view s) { listing.append(s); });
  if (listed != 0) return {Result::kListFailed, "exit code " + std::to_string(listed)};
  const auto entries = ParseListing(listing);
  if (auto bad = FindUnsafeEntry(entries); !bad.empty()) return {Result::kUnsafeEntry, bad};
  int last = -1;
  const int code = RunReading({tool, "x", "-y", "-bsp1", "-bso0", "-o" + target, "--", archive}, password,
                              [&](std::string_view s) {
                                const int p = LastPercent(s);
                                if (p >= 0 && p != last && percent) percent(last = p);
                              });
  if (code != 0) return {Result::kExtractFailed, "exit code " + std::to_string(code)};
  // A short unpack ends before the tool shows its last percent.
  if (percent && last != 100) percent(100);
  return {};
}

}  // namespace sevenzip
