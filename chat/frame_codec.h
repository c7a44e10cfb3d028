#pragma once
// The frames of the chat connection. One frame, every integer a big-endian
// unsigned 32-bit number:
//
//   [frame length = 4 + N + P + 4] [N = name length + 1] [type name] [0]
//   [payload: the message's wire encoding, P bytes] [Adler-32]
//
// The checksum (RFC 1950, initial value 1) covers everything from N to the end
// of the payload. The frame body is the frame without its length field; the
// connection reads the length, then the body, and hands the body to decode().
// An empty chat.KeepaliveRequest is the 34 bytes
//   00 00 00 1E  00 00 00 16  "chat.KeepaliveRequest" 00  62 A0 08 64.
//
// A rejected body is reported as one line on standard output ("check sum
// error", "invalid name len", "unknown message type") and skipped: the
// connection reads on.

#include "chat/message_factory.h"

#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ferrow::protobuf {

// The largest frame body this program accepts. The length field could claim
// up to 2 GiB, and the reader allocates what it claims before the body
// arrives; no message of the chat connection comes near this bound (a friend
// list of thousands of profiles is a few hundred KiB).
inline constexpr std::size_t max_frame_body_length = 16u << 20;

// The body length announced by a frame's 4-byte length field, or nothing when
// the connection cannot go on: zero, the top bit set (the field is read as a
// signed number), or above max_frame_body_length.
std::optional<std::size_t> read_frame_length(std::span<const std::uint8_t, 4> field);

// The whole frame of a message, length field included; empty when the message
// cannot be serialized.
std::string encode(const google::protobuf::Message& message);

// Why decode() returned nothing; each comes with the line it writes.
enum class decode_error {
  none,
  too_short,     // 9 bytes or fewer: no line
  too_long,      // above max_frame_body_length: "invalid frame len"
  check_sum,     // "check sum error"
  name_length,   // below 2, negative, or past the payload: "invalid name len"
  unknown_type,  // "unknown message type"
  parse,         // payload not a message of the named type: no line
};

// The line decode() writes for an error, empty when it writes none.
std::string_view diagnostic(decode_error error);

// The message in a frame body, or an empty pointer when the body is rejected
// (the reason goes to *error when given, and its line to standard output). The
// byte after the type name is not examined. Keeps no state: safe on any thread.
std::shared_ptr<google::protobuf::Message> decode(std::string_view body, decode_error* error = nullptr);

}  // namespace ferrow::protobuf
