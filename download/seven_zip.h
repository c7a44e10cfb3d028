#pragma once
// Unpacking a game's 7z package with the 7-Zip console (`7zz`).
//
// The archive comes from the network, so its listing is read first and the
// unpack is refused when any entry could land outside the target folder: an
// absolute name, a ".." component or a link (7-Zip itself would quietly
// rewrite the first two and write the links). The tool runs from an argument
// vector, never through a shell; its percent output feeds the progress.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace sevenzip {

struct Entry {
  std::string path;
  bool link = false;
};

// The entries of a `7zz l -slt` listing (the archive's own header block is
// skipped), taken piece by piece as the tool writes it.
class ListingParser {
 public:
  // Any piece of the output; a line may be split across pieces.
  void Feed(std::string_view chunk);
  // The entries, the last line taken even without its line end.
  std::vector<Entry> Finish();

 private:
  void Line(std::string_view line);

  std::string partial_;  // a line whose end has not come yet
  bool inEntries_ = false;
  std::vector<Entry> entries_;
};

// The same for a whole listing.
std::vector<Entry> ParseListing(std::string_view listing);

// The first entry that would leave the target folder, or empty when none does.
std::string FindUnsafeEntry(const std::vector<Entry>& entries);

// The last "NN%" in a piece of `-bsp1` output, or -1 when it holds none.
int LastPercent(std::string_view output);

enum class Result { kOk, kToolMissing, kListFailed, kUnsafeEntry, kExtractFailed, kStopped };

// A stopped tool is asked to end (SIGTERM) and, when it has not ended after
// this long (times the deployment's time scale), is killed.
inline constexpr std::chrono::milliseconds kStopGrace{500};

struct Outcome {
  Result result = Result::kOk;
  std::string detail;  // the refused entry or the tool's exit code
};

// Lists, checks and unpacks `archive` into `target` (created by the tool).
// The password reaches the tool on its standard input, never its command
// line. `percent` hears the tool's percent done, from 0 to 100. A stop
// (from any thread) ends the tool within kStopGrace and gives kStopped, what
// it has written left in `target`.
Outcome Extract(const std::string& tool, const std::string& archive, const std::string& target,
                const std::string& password, const std::function<void(int)>& percent, std::stop_token stop = {});

}  // namespace sevenzip
