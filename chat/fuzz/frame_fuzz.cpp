// Frame bodies as they arrive from the chat server: whatever the bytes, the
// decoder answers with a message or nothing, never crashes or allocates what a
// length field claims; and what it accepts frames again into the same message.
#include "chat/frame_codec.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every rejection prints a line; thousands a second only slow the search.
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  return 0;
}

namespace {

namespace fp = ferrow::protobuf;

fp::decode_error check(std::string_view body) {
  fp::decode_error error = fp::decode_error::none;
  std::shared_ptr<google::protobuf::Message> message = fp::decode(body, &error);
  if (!message) return error;

  const std::string frame = fp::encode(*message);
  if (frame.empty()) __builtin_trap();
  std::shared_ptr<google::protobuf::Message> again = fp::decode(std::string_view(frame).substr(4));
  if (!again || again->GetDescriptor() != message->GetDescriptor() ||
      again->SerializeAsString() != message->SerializeAsString())
    __builtin_trap();
  return error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input);
  // Random bytes rarely carry a right checksum; also try the input with one
  // appended, so the name and payload stages are searched too.
  std::string sealed(input);
  const auto sum = static_cast<std::uint32_t>(adler32_z(1, data, size));
  for (int shift = 24; shift >= 0; shift -= 8) sealed.push_back(static_cast<char>(sum >> shift));
  // zlib's checksum and the decoder's own must agree.
  if (check(sealed) == fp::decode_error::check_sum) __builtin_trap();
  return 0;
}
