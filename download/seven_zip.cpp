#include "download/seven_zip.h"

#include "foundation/deployment.h"
#include "platform/run_reading.h"

#include <algorithm>

namespace sevenzip {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// Runs the tool with its output read here. The archive's password goes on
// the tool's standard input, which it reads when no "-p" switch is given: a
// command line is readable by every process of the user
// (/proc/<pid>/cmdline). Standard input is always a pipe that ends, so an
// encrypted archive never waits for a terminal. A stop ends the tool within
// kStopGrace.
platform::run_result RunReading(const std::vector<std::string>& argv, const std::string& password,
                                const std::function<void(std::string_view)>& chunk,
                                std::vector<std::string> environment, const std::stop_token& stop) {
  platform::spawn_options options;
  options.stdin_text = password + "\n";
  options.environment = std::move(environment);
  return platform::run_reading(argv, std::move(options), chunk, stop, Trel::scaled(kStopGrace));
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
  const platform::run_result listed = RunReading({tool, "l", "-slt", "-bd", "--", archive}, password,
                                [&](std::string_view s) { listing.Feed(s); }, {"TZ=UTC"}, stop);
  if (listed.stopped) return {Result::kStopped, "while listing"};
  if (listed.code != 0) return {Result::kListFailed, "exit code " + std::to_string(listed.code)};
  if (auto bad = FindUnsafeEntry(listing.Finish()); !bad.empty()) return {Result::kUnsafeEntry, bad};
  int last = -1;
  const platform::run_result unpacked = RunReading({tool, "x", "-y", "-bsp1", "-bso0", "-o" + target, "--", archive}, password,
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
