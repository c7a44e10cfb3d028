// Any bytes as a difference: the header and table reader, then the frames
// applied to a fixed source. The table's check value is set right before
// reading, so the fuzzer reaches the checks behind it. Nothing may crash,
// and an accepted result must be exactly the declared size.
#include "tools/tvr/patch.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A real difference's header and table run to a few KiB; frames add more.
char max_len_flag[] = "-max_len=262144";

class counting_sink final : public tvr::byte_sink {
 public:
  bool write(std::span<const std::uint8_t> data) override {
    written += data.size();
    return true;
  }
  std::uint64_t written = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Long inputs unless the command line says otherwise.
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp((*argv)[i], "-max_len=", 9) == 0) return 0;
  }
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, max_len_flag);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> diff(data, data + size);
  if (diff.size() >= tvr::kHeaderBytes + tvr::kCheckBytes) {
    std::uint64_t count = 0;
    for (int i = 7; i >= 0; --i) count = (count << 8) | diff[40 + i];
    if (count <= (diff.size() - tvr::kHeaderBytes - tvr::kCheckBytes) / tvr::kEntryBytes) {
      const std::size_t checked = tvr::kHeaderBytes + count * tvr::kEntryBytes;
      const std::uint64_t check = XXH3_64bits(diff.data(), checked);
      for (int i = 0; i < 8; ++i) diff[checked + i] = static_cast<std::uint8_t>(check >> (8 * i));
    }
  }
  tvr::memory_source in(diff);
  tvr::diff_header header;
  std::string error;
  if (!tvr::read_header(in, header, error)) return 0;
  // The harness keeps results small; the reader's own bounds are what is
  // under test, not the machine's memory.
  if (header.target_size > (64u << 20) || header.source_size > (1u << 20)) return 0;
  std::vector<std::uint8_t> source(header.source_size);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  counting_sink sink;
  const tvr::outcome o = tvr::apply_frames(header, in, source, sink, error);
  if (o == tvr::outcome::ok && sink.written != header.target_size) std::abort();
  return 0;
}
