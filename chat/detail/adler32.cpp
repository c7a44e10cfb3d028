#include "chat/detail/adler32.h"

#include <zlib.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define FERROW_ADLER32_AVX2 1
#endif

namespace ferrow::protobuf::detail {
namespace {

constexpr std::uint32_t modulus = 65521;

#ifdef FERROW_ADLER32_AVX2

__attribute__((target("avx2"))) std::uint64_t sum_lanes(__m256i v) {
  __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(x));
}

// The sum of (32 - i) * b[i] over a block, spread over the lanes.
__attribute__((target("avx2"))) __m256i weigh(__m256i block) {
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,  //
                                           16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  return _mm256_madd_epi16(_mm256_maddubs_epi16(block, weights), _mm256_set1_epi16(1));
}

// With s1, s2 the two sums before a 32-byte block b[0..31]:
//   s2' = s2 + 32 * s1 + sum (32 - i) * b[i]      s1' = s1 + sum b[i]
// Over m blocks the 32 * s1 terms add up to 32 * (m * s1 + the sum, over the
// blocks, of the byte sums of all blocks before each). The lanes keep those
// partial sums, and the sums for s2 gather in one vector so that a chunk ends
// with two horizontal additions. A chunk of 128 blocks keeps every lane and
// each horizontal sum below 2^32 (at most about 2.2e9).
//
// The last r < 32 bytes meet the weights r, r - 1, ..., 1 when they end a
// block whose other bytes are zero: the block that ends where the data ends,
// with the bytes summed already cleared. It counts r * s1 in place of 32 * s1.
__attribute__((target("avx2"))) std::uint32_t adler32_avx2(const unsigned char* p, std::size_t size) {
  static constexpr unsigned char keep_tail[64] = {
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const __m256i zero = _mm256_setzero_si256();

  std::uint64_t s1 = 1, s2 = 0;
  constexpr std::size_t chunk_blocks = 128;
  while (size >= 32) {
    const std::size_t blocks = size / 32 < chunk_blocks ? size / 32 : chunk_blocks;
    __m256i byte_sums = zero, before = zero, weighted = zero, weighted_odd = zero;
    std::size_t k = 0;
    // Two blocks a step keep the running sums' dependency chain short: the
    // second block's "before" also counts the first block.
    for (; k + 2 <= blocks; k += 2, p += 64) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
      const __m256i sum_a = _mm256_sad_epu8(a, zero);
      before = _mm256_add_epi32(before, _mm256_add_epi32(_mm256_slli_epi32(byte_sums, 1), sum_a));
      byte_sums = _mm256_add_epi32(byte_sums, _mm256_add_epi32(sum_a, _mm256_sad_epu8(b, zero)));
      weighted = _mm256_add_epi32(weighted, weigh(a));
      weighted_odd = _mm256_add_epi32(weighted_odd, weigh(b));
    }
    if (k < blocks) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      before = _mm256_add_epi32(before, byte_sums);
      byte_sums = _mm256_add_epi32(byte_sums, _mm256_sad_epu8(a, zero));
      weighted = _mm256_add_epi32(weighted, weigh(a));
      p += 32;
    }
    size -= blocks * 32;
    std::uint64_t s1_times = 32 * blocks;
    __m256i for_s2 = _mm256_add_epi32(_mm256_slli_epi32(before, 5), _mm256_add_epi32(weighted, weighted_odd));
    if (size > 0 && size < 32) {
      const __m256i last = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + size - 32)),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keep_tail + size)));
      const auto r = static_cast<int>(size);
      for_s2 = _mm256_add_epi32(for_s2, _mm256_add_epi32(_mm256_mullo_epi32(byte_sums, _mm256_set1_epi32(r)), weigh(last)));
      byte_sums = _mm256_add_epi32(byte_sums, _mm256_sad_epu8(last, zero));
      s1_times += size;
      p += size;
      size = 0;
    }
    s2 = (s2 + s1_times * s1 + sum_lanes(for_s2)) % modulus;
    s1 = (s1 + sum_lanes(byte_sums)) % modulus;
  }
  for (; size > 0; --size) {  // fewer than 32 bytes in all
    s1 += *p++;
    s2 += s1;
  }
  return static_cast<std::uint32_t>((s2 % modulus) << 16 | (s1 % modulus));
}

const bool have_avx2 = __builtin_cpu_supports("avx2");

#endif

}  // namespace

std::uint32_t adler32_portable(const void* data, std::size_t size) {
  return static_cast<std::uint32_t>(adler32_z(1, static_cast<const Bytef*>(data), size));
}

std::uint32_t adler32(const void* data, std::size_t size) {
#ifdef FERROW_ADLER32_AVX2
  if (have_avx2) return adler32_avx2(static_cast<const unsigned char*>(data), size);
#endif
  return adler32_portable(data, size);
}

}  // namespace ferrow::protobuf::detail
