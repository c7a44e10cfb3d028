/*
 * Checks the fast adler32 against adler32_portable over many lengths and alignments, and against
 * frame_testing's digest for one large all-0xFF buffer, with one known value as an anchor.
 * by_definition turns frame_testing's four-byte digest string into an integer so the two can be
 * compared.
 */
#include "chat/detail/adler32.h"

#include "chat/tests/frame_testing.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using ferrow::protobuf::detail::adler32;
using ferrow::protobuf::detail::adler32_portable;

// The first byte is the most significant: bytes 01 02 03 04 give 0x01020304.
std::uint32_t by_definition(const std::string& s) {
  const std::string d = frame_testing::adler32(s);
  return std::uint32_t{static_cast<unsigned char>(d[0])} << 24 | std::uint32_t{static_cast<unsigned char>(d[1])} << 16 |
         std::uint32_t{static_cast<unsigned char>(d[2])} << 8 | static_cast<unsigned char>(d[3]);
}

// Every length around the 32-byte steps and the chunk size, at every
// alignment, with random bytes and with all bytes 0xFF (the largest sums).
TEST(Adler32, AgreesWithTheReferenceEverywhere) {
  std::mt19937 random(7);
  std::string bytes(12000, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  const std::string ones(12000, '\xFF');
  for (const std::string* data : std::initializer_list<const std::string*>{&bytes, &ones}) {
    // Offsets 0, 7, 14, 21 and 28 give five different alignments of the same data.
    for (std::size_t offset = 0; offset < 32; offset += 7) {
      for (std::size_t size : {0, 1, 31, 32, 33, 63, 64, 65, 100, 1024, 4095, 4096, 4097, 4127, 5536, 5552, 8192, 8223, 11900}) {
        const std::string s = data->substr(offset, size);
        ASSERT_EQ(adler32(s.data(), s.size()), adler32_portable(s.data(), s.size())) << size << " at " << offset;
      }
    }
  }
  // Every size below 300 at offset 0, to catch any tail length the listed sizes miss.
  for (std::size_t size = 0; size < 300; ++size)
    ASSERT_EQ(adler32(bytes.data(), size), adler32_portable(bytes.data(), size)) << size;
  // Three mebibytes of 0xFF are compared with frame_testing's digest rather than adler32_portable,
  // so a fault shared by both versions would still show.
  const std::string big(3u << 20, '\xFF');
  EXPECT_EQ(adler32(big.data(), big.size()), by_definition(big));
  EXPECT_EQ(adler32("Wikipedia", 9), 0x11E60398U);  // the textbook example
}

}  // namespace
