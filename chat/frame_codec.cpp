/*
 * Frames protobuf messages. A frame is a 4-byte big-endian body length followed by the body: a
 * 4-byte name length (name plus its zero byte), the type name, the payload, and an Adler-32 of
 * everything in the body before the checksum. encode builds the whole frame. read_frame_length
 * checks the length prefix. decode takes the body alone and checks its size, checksum and name
 * length, then creates the type by name and parses the payload. Any refusal sets decode_error and
 * may print a diagnostic.
 */
#include "chat/frame_codec.h"

#include "chat/detail/adler32.h"
#include "chat/detail/output.h"

#include <climits>
#include <cstring>

namespace ferrow::protobuf {
namespace {

// With these sizes, the shortest body accepted is 10 bytes.
constexpr std::size_t field_size = 4;
// Name length field, the shortest name with its zero byte, and the checksum.
constexpr std::size_t min_body_length = field_size + 2 + field_size;

std::uint32_t read_u32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  // The bytes are read in big-endian order, most significant first, matching write_u32.
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

void write_u32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

std::shared_ptr<google::protobuf::Message> reject(decode_error why, decode_error* error) {
  if (error) *error = why;
  // too_short, parse and none have an empty diagnostic, so they print nothing.
  if (std::string_view line = diagnostic(why); !line.empty()) detail::print_line(line);
  return nullptr;
}

}  // namespace

std::optional<std::size_t> read_frame_length(std::span<const std::uint8_t, 4> field) {
  const std::uint32_t length = read_u32(reinterpret_cast<const char*>(field.data()));
  // A length of zero is refused, as is any length with the top bit set, such as 0x80000000.
  if (length == 0 || length > INT32_MAX || length > max_frame_body_length) return std::nullopt;
  return length;
}

std::string encode(const google::protobuf::Message& message) {
  if (!message.IsInitialized()) return {};  // only the library's proto2 types can miss a field
  const std::string& name = message.GetDescriptor()->full_name();
  const std::size_t payload = message.ByteSizeLong();
  const std::size_t name_field = name.size() + 1;
  // For the name "chat.Ping" (9 characters) with a 5-byte payload, name_field is 10, body is 4 +
  // 10 + 5 + 4 = 23, and the frame is 27 bytes.
  const std::size_t body = field_size + name_field + payload + field_size;
  // The wire library refuses messages of 2 GiB and more; the length field is
  // read as a signed number, so nothing longer can be framed either.
  if (payload > INT_MAX || body > INT32_MAX) return {};

  // The frame is zero-filled, which provides the name's terminator and leaves room for the
  // checksum.
  std::string frame(field_size + body, '\0');
  char* out = frame.data();
  write_u32(out, static_cast<std::uint32_t>(body));
  write_u32(out + field_size, static_cast<std::uint32_t>(name_field));
  std::memcpy(out + 2 * field_size, name.data(), name.size());  // the zero byte is already there
  auto* payload_start = reinterpret_cast<std::uint8_t*>(out + 2 * field_size + name_field);
  // ByteSizeLong() above cached the sizes this relies on.
  const std::uint8_t* payload_end = message.SerializeWithCachedSizesToArray(payload_start);
  // If the written size differs from ByteSizeLong, no partial frame is returned; the result is an
  // empty string.
  if (payload_end != payload_start + payload) return {};
  const std::size_t checked = field_size + name_field + payload;
  // The checksum covers the name field, the name and the payload, but neither the length prefix
  // nor itself.
  write_u32(out + field_size + checked, detail::adler32(out + field_size, checked));
  return frame;
}

std::string_view diagnostic(decode_error error) {
  switch (error) {
    case decode_error::too_long: return "invalid frame len";
    case decode_error::check_sum: return "check sum error";
    case decode_error::name_length: return "invalid name len";
    case decode_error::unknown_type: return "unknown message type";
    case decode_error::none:
    case decode_error::too_short:
    case decode_error::parse: break;
  }
  return {};
}

std::shared_ptr<google::protobuf::Message> decode(std::string_view body, decode_error* error) {
  const std::size_t size = body.size();
  if (size < min_body_length) return reject(decode_error::too_short, error);
  if (size > max_frame_body_length) return reject(decode_error::too_long, error);

  // checked is the span the checksum covers, which is everything before its last four bytes.
  const std::size_t checked = size - field_size;
  if (detail::adler32(body.data(), checked) != read_u32(body.data() + checked))
    return reject(decode_error::check_sum, error);

  // Read as a signed number: with the top bit set it is negative, and refused.
  const auto name_field = static_cast<std::int64_t>(static_cast<std::int32_t>(read_u32(body.data())));
  // The name field needs at least 2 bytes (one character and the zero), and at most size - 8 so
  // that both 4-byte fields still fit. The payload may be empty.
  if (name_field < 2 || name_field > static_cast<std::int64_t>(size - 2 * field_size))
    return reject(decode_error::name_length, error);

  // The trailing zero byte is left out of the name, and its value is not checked.
  const std::string_view name = body.substr(field_size, static_cast<std::size_t>(name_field) - 1);
  std::shared_ptr<google::protobuf::Message> message = create_message(name);
  if (!message) return reject(decode_error::unknown_type, error);

  // The payload is what lies between the name and the checksum: size - 8 - name_field bytes.
  const std::string_view payload = body.substr(field_size + static_cast<std::size_t>(name_field),
                                               checked - field_size - static_cast<std::size_t>(name_field));
  if (!message->ParseFromArray(payload.data(), static_cast<int>(payload.size())))
    return reject(decode_error::parse, error);
  // On success, error is reset to none, so a reused variable does not keep an earlier failure.
  if (error) *error = decode_error::none;
  return message;
}

}  // namespace ferrow::protobuf
