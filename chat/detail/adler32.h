#pragma once
// Adler-32 (RFC 1950, initial value 1) of a byte range. The checksum pass is
// most of a frame's cost beyond the wire encoding, so where the processor has
// AVX2 it runs 32 bytes a step; elsewhere zlib's routine.

#include <cstddef>
#include <cstdint>

namespace ferrow::protobuf::detail {

std::uint32_t adler32(const void* data, std::size_t size);

// zlib's routine, whatever the processor: the reference for tests.
std::uint32_t adler32_portable(const void* data, std::size_t size);

}  // namespace ferrow::protobuf::detail
