/*
 * Applies a tvr difference segment by segment and makes one from two byte ranges, in both cases
 * through zstd frames that each use a slice of the source as a prefix. apply_frames relies on a
 * header whose table has already been checked. It keeps one segment buffer and one frame buffer
 * that grows to the longest frame, and decodes each frame against its source slice. Each piece
 * goes both to a running digest and to the sink, and the digest is compared at the end. make_diff
 * writes a zeroed header first, then one frame per segment, and the real header last, because the
 * frame lengths exist only after compressing.
 */
#include "tools/tvr/patch.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

namespace tvr {
namespace {

// zstd's window bounds on 64-bit systems (its stable interface does not name them).
constexpr int kWindowLogMin = 10;
// 2^31 bytes, enough for a 1 GiB reference plus a 1 GiB segment.
constexpr int kWindowLogMax = 31;

struct dctx_free {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};
struct cctx_free {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// Room for up to `n` bytes without touching them: a hostile header may
// declare a large segment, and untouched pages cost nothing until written.
std::unique_ptr<std::uint8_t[]> raw_buffer(std::size_t n) {
  // At least one byte, so a zero-length segment or an empty result still gets a usable pointer.
  return std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(n, 1));
}

// The source range a target segment refers to: the same offsets widened by
// a quarter segment either side, shifted to stay inside the source, at most
// kMaxReferenceSize long.
void choose_reference(std::uint64_t source_size, std::uint64_t segment_size, segment& s) {
  // With 1024-byte segments the margin is 256 and the length 1536; for target_offset 2048 in a
  // 3000-byte source, wanted is 1792, but 3000 - 1536 = 1464 caps the offset.
  const std::uint64_t margin = segment_size / 4;
  const std::uint64_t length = std::min({segment_size + 2 * margin, source_size, kMaxReferenceSize});
  const std::uint64_t wanted = s.target_offset > margin ? s.target_offset - margin : 0;
  // length never exceeds source_size, so the subtraction cannot wrap; an empty source gives an
  // offset and a length of 0.
  s.source_offset = std::min(wanted, source_size - length);
  s.source_length = length;
}

bool overlaps(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.empty() || b.empty()) return false;
  const auto a0 = reinterpret_cast<std::uintptr_t>(a.data()), b0 = reinterpret_cast<std::uintptr_t>(b.data());
  // Half-open address ranges: spans that merely meet end to start do not overlap.
  return a0 < b0 + b.size() && b0 < a0 + a.size();
}

}  // namespace

const char* describe(outcome o) {
  switch (o) {
    case outcome::ok: return "done";
    case outcome::usage: return "bad command line";
    case outcome::bad_difference: return "the difference is not a valid one";
    case outcome::wrong_source: return "the source is not the one the difference was made from";
    case outcome::source_unreadable: return "the source cannot be read";
    case outcome::output_failed: return "the result cannot be written";
    case outcome::result_mismatch: return "the result does not check out";
    case outcome::output_exists: return "the output exists (give -f to replace it)";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

bool is_source_of(const diff_header& header, std::span<const std::uint8_t> source) {
  // Sizes are compared first, so a source of the wrong size is rejected without being hashed.
  return source.size() == header.source_size && digest_of(source) == header.source_digest;
}

bool is_result_of(const diff_header& header, std::span<const std::uint8_t> data) {
  return data.size() == header.target_size && digest_of(data) == header.target_digest;
}

outcome apply_frames(const diff_header& header, const byte_source& diff, std::span<const std::uint8_t> source,
                     byte_sink& out, std::string& error) {
  // Segment references are bounded against header.source_size, so this check is what makes them
  // valid indexes into this source.
  if (source.size() != header.source_size) {
    error = "the source's size differs from the difference's";
    return outcome::wrong_source;
  }
  std::unique_ptr<ZSTD_DCtx, dctx_free> dctx(ZSTD_createDCtx());
  if (!dctx) {
    error = "out of memory";
    return outcome::result_mismatch;
  }
  // One full-segment buffer serves every segment, capped by the result size so that a small result
  // with a large declared segment size does not reserve a whole segment.
  const std::uint64_t segment_cap = std::min(header.segment_size, header.target_size);
  auto result = raw_buffer(segment_cap);
  std::unique_ptr<std::uint8_t[]> frame;
  std::uint64_t frame_cap = 0;
  digester check;

  for (std::size_t i = 0; i < header.segments.size(); ++i) {
    const segment& s = header.segments[i];
    const std::string where = "segment " + std::to_string(i) + ": ";
    // The frame buffer only ever grows, to the longest frame seen so far.
    if (s.frame_length > frame_cap) {
      frame = raw_buffer(s.frame_length);
      frame_cap = s.frame_length;
    }
    if (!diff.read_at(s.frame_offset, {frame.get(), s.frame_length})) {
      error = where + "the frame cannot be read";
      return outcome::bad_difference;
    }
    // Exactly one frame, declaring exactly this segment's length: a frame
    // that says otherwise is refused before anything is decoded.
    if (ZSTD_findFrameCompressedSize(frame.get(), s.frame_length) != s.frame_length ||
        ZSTD_getFrameContentSize(frame.get(), s.frame_length) != s.target_length) {
      // Both calls return error codes far above any valid length, so a damaged frame ends here,
      // and a second frame after the first leaves the first frame's size short of frame_length.
      error = where + "the frame is damaged or of another length";
      return outcome::result_mismatch;
    }
    // A referenced prefix lasts for one frame only, so the context is reset and the prefix is set
    // again for every segment.
    ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_and_parameters);
    // Raises the decoder's default window limit so that frames made with a window of up to 2 GiB
    // decode.
    ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kWindowLogMax);
    // With a zero-length reference, as when the source is empty, the frame is decoded without a
    // prefix.
    if (s.source_length != 0 &&
        ZSTD_isError(ZSTD_DCtx_refPrefix(dctx.get(), source.data() + s.source_offset, s.source_length))) {
      error = where + "the reference cannot be set";
      return outcome::result_mismatch;
    }
    const std::size_t made =
        ZSTD_decompressDCtx(dctx.get(), result.get(), s.target_length, frame.get(), s.frame_length);
    // The frame's content size was already checked, so a short result means the frame decoded to
    // less than it declared.
    if (ZSTD_isError(made) || made != s.target_length) {
      error = where + (ZSTD_isError(made) ? ZSTD_getErrorName(made) : "short result");
      return outcome::result_mismatch;
    }
    const std::span<const std::uint8_t> piece(result.get(), s.target_length);
    // Each piece is hashed in order as it is produced, so the whole result is never held in memory
    // at once.
    check.update(piece);
    if (!out.write(piece)) {
      error = where + "the result cannot be written";
      return outcome::output_failed;
    }
  }
  // When this comparison fails, the sink already holds every piece.
  if (check.finish() != header.target_digest) {
    error = "the result's digest differs from the difference's";
    return outcome::result_mismatch;
  }
  return outcome::ok;
}

bool memory_diff_sink::write_header(std::span<const std::uint8_t> header) {
  // Called after the frames, when bytes normally already begins with the zeroed placeholder; the
  // vector only grows here if nothing was written before.
  if (bytes.size() < header.size()) bytes.resize(header.size());
  std::copy(header.begin(), header.end(), bytes.begin());
  return true;
}

outcome make_diff(std::span<const std::uint8_t> source, std::span<const std::uint8_t> target,
                  const make_options& options, diff_sink& out, std::string& error) {
  if (options.segment_size == 0 || options.segment_size > kMaxSegmentSize) {
    error = "the segment size must be between 1 byte and 1 GiB";
    return outcome::usage;
  }
  diff_header h;
  h.segment_size = options.segment_size;
  h.source_size = source.size();
  h.target_size = target.size();
  h.source_digest = digest_of(source);
  h.target_digest = digest_of(target);
  h.segments.resize(segment_count_for(target.size(), options.segment_size));

  std::unique_ptr<ZSTD_CCtx, cctx_free> cctx(ZSTD_createCCtx());
  // Zeros the size of the header, table and check value to reserve the front of the difference, so
  // that the frames land where read_header expects them; the real header replaces these zeros at
  // the end.
  const std::vector<std::uint8_t> placeholder(frames_offset(h.segments.size()));
  if (!cctx || !out.write(placeholder)) {
    error = "the difference cannot be written";
    return outcome::output_failed;
  }
  std::unique_ptr<std::uint8_t[]> frame;
  std::size_t frame_cap = 0;
  for (std::size_t i = 0; i < h.segments.size(); ++i) {
    segment& s = h.segments[i];
    s.target_offset = i * h.segment_size;
    s.target_length = std::min(h.segment_size, h.target_size - s.target_offset);
    // A segment the new file keeps where it was (most of a large game file)
    // refers to exactly its old bytes: the plain match finder takes it as a
    // run of whole-block matches, much faster than long-distance matching.
    const bool unchanged = s.target_offset + s.target_length <= source.size() &&
                           std::memcmp(source.data() + s.target_offset, target.data() + s.target_offset,
                                       s.target_length) == 0;
    // The whole segment must lie inside the source for the comparison, so a segment reaching past
    // the source's end always goes through choose_reference.
    if (unchanged) {
      s.source_offset = s.target_offset;
      s.source_length = s.target_length;
    } else {
      choose_reference(source.size(), h.segment_size, s);
    }

    const std::size_t bound = ZSTD_compressBound(s.target_length);
    if (bound > frame_cap) {
      frame = raw_buffer(bound);
      frame_cap = bound;
    }
    // The window covers the reference and the segment, as zstd --patch-from
    // sizes it; long-distance matching finds the moved blocks.
    const int window_log =
        std::clamp(static_cast<int>(std::bit_width(s.source_length + s.target_length)), kWindowLogMin,
                   kWindowLogMax);
    ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, options.level);
    // Each frame carries its own checksum, which the decoder verifies.
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
    // apply_frames refuses any frame whose declared content size is not its segment's length.
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 1);
    // For example, a 1.5 MiB reference and a 1 MiB segment sum to 2621440 bytes, whose bit_width
    // of 22 gives a 4 MiB window.
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, unchanged ? 0 : 1);
    // As in the decoder, the prefix holds only for this one compression, which is why the context
    // was reset above.
    if (s.source_length != 0) ZSTD_CCtx_refPrefix(cctx.get(), source.data() + s.source_offset, s.source_length);
    // zstd takes input that lies inside the reference for the reference's
    // own continuation, so a target sharing the source's memory is copied.
    std::span<const std::uint8_t> input = target.subspan(s.target_offset, s.target_length);
    std::vector<std::uint8_t> copy;
    if (overlaps(input, source)) {
      copy.assign(input.begin(), input.end());
      input = copy;
    }
    // frame_cap is at least this segment's compress bound, so the frame always has enough room.
    const std::size_t made = ZSTD_compress2(cctx.get(), frame.get(), frame_cap, input.data(), input.size());
    if (ZSTD_isError(made)) {
      error = std::string("segment ") + std::to_string(i) + ": " + ZSTD_getErrorName(made);
      return outcome::output_failed;
    }
    // Recorded for encode_header; read_header rebuilds the frame offsets by summing these lengths.
    s.frame_length = made;
    if (!out.write({frame.get(), made})) {
      error = "the difference cannot be written";
      return outcome::output_failed;
    }
  }
  // All the frame lengths are known only at this point, so the header is written last, over the
  // placeholder.
  if (!out.write_header(encode_header(h))) {
    error = "the difference cannot be written";
    return outcome::output_failed;
  }
  return outcome::ok;
}

}  // namespace tvr
