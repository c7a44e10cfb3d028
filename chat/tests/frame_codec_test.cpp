/*
 * Tests the frame codec. A frame is a 4-byte big-endian body length, then a body holding a 4-byte
 * name length, the type name with its terminating byte, the serialized payload and a checksum.
 * Encode builds the whole frame, and decode takes only the body after the prefix. Each message
 * type is round-tripped against bodies built by frame_testing. The tests also check each rejection
 * reason and the line it prints, the inclusive name and body bounds, and the length check a
 * connection applies before reading a body.
 */
#include "chat/frame_codec.h"

#include "chat/tests/frame_testing.h"
#include "proto/chat_cpp/chat.pb.h"
#include "proto/sdk_cpp/sdk.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

namespace gp = google::protobuf;
namespace fp = ferrow::protobuf;
using namespace frame_testing;

// The prefix 0x1E gives a body of 30 bytes: a 4-byte name length, then 0x16 = 22 bytes (21 name
// characters plus the NUL), then a 4-byte checksum with no payload, 34 bytes in all.
const std::string keepalive_frame =
    std::string("\x00\x00\x00\x1E\x00\x00\x00\x16", 8) + "chat.KeepaliveRequest" + std::string("\x00", 1) +
    "\x62\xA0\x08\x64";

// Decodes with standard output captured: the message, the reason, the lines.
struct decoded {
  std::shared_ptr<gp::Message> message;
  fp::decode_error error = fp::decode_error::none;
  std::string output;
};

// Capture starts before decode so that any diagnostic line decode prints lands in output and not
// on the console.
decoded decode_capturing(std::string_view body) {
  decoded d;
  testing::internal::CaptureStdout();
  d.message = fp::decode(body, &d.error);
  d.output = testing::internal::GetCapturedStdout();
  return d;
}

TEST(FrameCodec, EmptyKeepaliveIsTheKnown34Bytes) {
  EXPECT_EQ(fp::encode(chat::KeepaliveRequest()), keepalive_frame);

  // substr(4) drops the length prefix, because decode expects the body alone.
  decoded d = decode_capturing(std::string_view(keepalive_frame).substr(4));
  ASSERT_NE(d.message, nullptr);
  EXPECT_EQ(d.error, fp::decode_error::none);
  EXPECT_EQ(d.output, "");
  auto keepalive = std::dynamic_pointer_cast<chat::KeepaliveRequest>(d.message);
  ASSERT_NE(keepalive, nullptr);
  EXPECT_EQ(keepalive->ByteSizeLong(), 0U);
}

// Every message type of both schemas, every field set, framed and read back;
// the frame's layout is checked field by field against an independent build.
TEST(FrameCodec, EveryMessageTypeSurvivesAFrame) {
  int types = 0;
  // Each schema file is reached through the descriptor of one of its messages, so every type in
  // either file is covered without listing them.
  for (const gp::FileDescriptor* file : {chat::LoginRequest::descriptor()->file(), sdk::OrderInfo::descriptor()->file()}) {
    for (int i = 0; i < file->message_type_count(); ++i, ++types) {
      const std::string& name = file->message_type(i)->full_name();
      SCOPED_TRACE(name);
      std::shared_ptr<gp::Message> original = fp::create_message(name);
      ASSERT_NE(original, nullptr);
      fill(*original);
      const std::string payload = original->SerializeAsString();
      // A non-empty payload shows fill set something, so the round trip cannot pass on two empty
      // messages.
      ASSERT_FALSE(payload.empty());

      const std::string frame = fp::encode(*original);
      // The expected body is built by frame_testing and not by the codec, so a layout fault shared
      // by encode and decode still fails here.
      const std::string expected_body = body_for(name, payload);
      EXPECT_EQ(frame, be32(static_cast<std::uint32_t>(expected_body.size())) + expected_body);

      decoded d = decode_capturing(std::string_view(frame).substr(4));
      ASSERT_NE(d.message, nullptr) << d.output;
      EXPECT_EQ(d.message->GetDescriptor(), original->GetDescriptor());
      EXPECT_TRUE(gp::util::MessageDifferencer::Equals(*d.message, *original));
    }
  }
  // The count pins the number of message types in the two schemas, so adding or removing one
  // requires updating it.
  EXPECT_EQ(types, 53 + 8);
}

TEST(FrameCodec, BrokenBodiesAreRejectedWithTheirLine) {
  const std::string keepalive_body = keepalive_frame.substr(4);
  std::string flipped_name = keepalive_body;
  // Offset 10 is the 'e' at name index 6, and XOR 0x20 toggles its letter case. The result is
  // check_sum, not unknown_type, so the checksum is verified before the name is looked up.
  flipped_name[10] ^= 0x20;
  std::string flipped_checksum = keepalive_body;
  flipped_checksum.back() ^= 0x01;
  const std::string name = "chat.KeepaliveRequest";

  struct row {
    const char* what;
    std::string body;
    fp::decode_error error;
    const char* line;
  };
  // The body helpers produce a valid checksum, so these rows get past it to the name and payload
  // checks. Bodies under 10 bytes are refused silently. Name length 1 holds only the NUL, and
  // 0x80000000 is refused like any other oversized length.
  const std::vector<row> rows = {
      {"empty", "", fp::decode_error::too_short, ""},
      {"9 bytes", keepalive_body.substr(0, 9), fp::decode_error::too_short, ""},
      {"cut short", keepalive_body.substr(0, 20), fp::decode_error::check_sum, "check sum error\n"},
      {"a name byte flipped", flipped_name, fp::decode_error::check_sum, "check sum error\n"},
      {"checksum byte flipped", flipped_checksum, fp::decode_error::check_sum, "check sum error\n"},
      {"name length 1 (empty name)", body(1, std::string(1, '\0') + "x"), fp::decode_error::name_length,
       "invalid name len\n"},
      {"name length 0", body(0, "ab"), fp::decode_error::name_length, "invalid name len\n"},
      {"name length negative", body(0x80000000U, name + '\0'), fp::decode_error::name_length, "invalid name len\n"},
      {"name length 2^32-1", body(0xFFFFFFFFU, name + '\0'), fp::decode_error::name_length, "invalid name len\n"},
      {"name length past the body", body(static_cast<std::uint32_t>(name.size() + 2), name + '\0'),
       fp::decode_error::name_length, "invalid name len\n"},
      {"one-character name, 10 bytes", body(2, std::string("x\0", 2)), fp::decode_error::unknown_type,
       "unknown message type\n"},
      {"unknown name", body_for("chat.NoSuchMessage"), fp::decode_error::unknown_type, "unknown message type\n"},
      {"other letter case", body_for("chat.keepaliveRequest"), fp::decode_error::unknown_type,
       "unknown message type\n"},
      {"name without package", body_for("KeepaliveRequest"), fp::decode_error::unknown_type,
       "unknown message type\n"},
      {"payload cut inside a varint", body_for(name, "\x08\xFF"), fp::decode_error::parse, ""},
      {"payload with a wrong wire type", body_for(name, "\x0D\x01\x02"), fp::decode_error::parse, ""},
      {"length-delimited field past the end", body_for(name, "\x1A\x7F" "abc"), fp::decode_error::parse, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    decoded d = decode_capturing(r.body);
    EXPECT_EQ(d.message, nullptr);
    EXPECT_EQ(d.error, r.error);
    EXPECT_EQ(d.output, r.line);
    // diagnostic returns the printed line without its newline, and an empty string for silent
    // errors. The ternary keeps the empty case from subtracting one from size zero.
    EXPECT_EQ(fp::diagnostic(r.error), std::string_view(r.line).substr(0, std::string_view(r.line).size() - (*r.line ? 1 : 0)));
  }
}

TEST(FrameCodec, AnyChangedByteFailsTheChecksumFirst) {
  chat::UserChatMessage m;
  m.set_content("hello");
  m.set_sender_ravo_id(77);
  const std::string body = fp::encode(m).substr(4);
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Deltas 0x01, 0x80 and 0xFF flip the low bit, the high bit and the whole byte at every
    // offset, including the name length and the checksum itself.
    for (char delta : {'\x01', '\x80', '\xFF'}) {
      std::string changed = body;
      changed[i] = static_cast<char>(changed[i] ^ delta);
      decoded d = decode_capturing(changed);
      ASSERT_EQ(d.error, fp::decode_error::check_sum) << "byte " << i;
      ASSERT_EQ(d.output, "check sum error\n");
    }
  }
}

TEST(FrameCodec, NameLengthBoundsAreInclusiveWhereTheyShouldBe) {
  // Name length exactly body - 8: the name runs up to the checksum, no payload.
  decoded d = decode_capturing(body_for("chat.KeepaliveRequest"));
  EXPECT_NE(d.message, nullptr);

  // The byte after the name is not looked at.
  d = decode_capturing(body(22, "chat.KeepaliveRequest!", "\x08\x05"));
  ASSERT_NE(d.message, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<chat::KeepaliveRequest>(d.message)->sequence(), 5);
  EXPECT_EQ(d.output, "");
}

TEST(FrameCodec, OversizedBodiesAreRefusedBeforeAnyWork) {
  // One byte over the limit is refused as too_long before any checksum work.
  std::string huge(fp::max_frame_body_length + 1, '\0');
  decoded d = decode_capturing(huge);
  EXPECT_EQ(d.message, nullptr);
  EXPECT_EQ(d.error, fp::decode_error::too_long);
  EXPECT_EQ(d.output, "invalid frame len\n");

  // The largest accepted body still decodes.
  const std::string name = "chat.UserChatMessage";
  // The payload gets what the limit leaves after the name length field, the name, its NUL and the
  // checksum.
  const std::size_t payload_size = fp::max_frame_body_length - (4 + name.size() + 1 + 4);
  chat::UserChatMessage big;
  big.set_content(std::string(payload_size - 5, 'c'));  // tag, 4-byte length, then the bytes
  const std::string frame = fp::encode(big);
  // This assert confirms the arithmetic hits the limit exactly, so the decode below tests the
  // inclusive edge.
  ASSERT_EQ(frame.size() - 4, fp::max_frame_body_length);
  EXPECT_NE(fp::decode(std::string_view(frame).substr(4)), nullptr);
}

TEST(FrameCodec, LengthFieldsTheConnectionMustDrop) {
  struct row {
    std::array<std::uint8_t, 4> field;
    std::optional<std::size_t> length;
  };
  const std::uint32_t max = fp::max_frame_body_length;
  // Zero, any value with the high bit set, and max + 1 all give nullopt, while max itself is
  // accepted. {0,0,0,0x1E} gives 30, the keepalive body length.
  const std::vector<row> rows = {
      {{0, 0, 0, 0}, std::nullopt},
      {{0x80, 0, 0, 0}, std::nullopt},
      {{0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
      {{0x7F, 0xFF, 0xFF, 0xFF}, std::nullopt},  // 2 GiB - 1: over the bound
      {{uint8_t((max + 1) >> 24), uint8_t((max + 1) >> 16), uint8_t((max + 1) >> 8), uint8_t(max + 1)}, std::nullopt},
      {{uint8_t(max >> 24), uint8_t(max >> 16), uint8_t(max >> 8), uint8_t(max)}, max},
      {{0, 0, 0, 1}, 1},
      {{0, 0, 0, 0x1E}, 30},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.field));
    EXPECT_EQ(fp::read_frame_length(r.field), r.length);
  }
}

// encode reports a failed serialization as an empty string, not a partial frame.
TEST(FrameCodec, MessageThatCannotBeSerializedGivesAnEmptyFrame) {
  // Only the library's own proto2 types have required fields; ours cannot fail.
  gp::UninterpretedOption::NamePart part;
  part.set_name_part("x");  // is_extension, required, is missing
  EXPECT_EQ(fp::encode(part), "");
}

}  // namespace
