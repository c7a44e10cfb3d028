// The generated classes against the schema as written down (golden/*.schema)
// and against hand-computed encodings (golden/*.hex, which protoc itself also
// decodes in the proto_golden_protoc_decode test).
#include "proto/chat_cpp/chat.pb.h"
#include "proto/sdk_cpp/sdk.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace gp = google::protobuf;
namespace fs = std::filesystem;

// Holds `*.schema` (one description line per type) and `*.hex` (golden encodings) files.
const fs::path golden_dir = RAVO_PROTO_GOLDEN_DIR;

// Blank lines are skipped. A missing file gives an empty vector, which
// `ASSERT_FALSE(expected.empty())` catches.
std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// "LoginRequest: 1 passport bytes; ...; 4 region ClientRegion."
std::string describe(const gp::Descriptor& message) {
  // Lists fields in declaration order. Message and enum fields use their short type name, and
  // scalars use the protobuf type name, such as "bytes".
  std::string out = message.name() + ":";
  for (int i = 0; i < message.field_count(); ++i) {
    const gp::FieldDescriptor& f = *message.field(i);
    std::string type = f.message_type() ? f.message_type()->name()
                       : f.enum_type()  ? f.enum_type()->name()
                                        : f.type_name();
    // A repeated uint64 field 3 named ids renders as "3 ids repeated uint64".
    out += (i ? "; " : " ") + std::to_string(f.number()) + " " + f.name() + " " +
           (f.is_repeated() ? "repeated " : "") + type;
  }
  return out + ".";
}

// "ClientRegion: OTHERClient 0, MainlandClient 1, ..."
std::string describe(const gp::EnumDescriptor& e) {
  // Values appear in declaration order, each as a name and its number.
  std::string out = e.name() + ":";
  for (int i = 0; i < e.value_count(); ++i)
    out += (i ? ", " : " ") + e.value(i)->name() + " " + std::to_string(e.value(i)->number());
  return out + ".";
}

// Top-level messages come first and then top-level enums, so the golden file must follow that
// order. Nested types are not listed.
std::vector<std::string> describe(const gp::FileDescriptor& file) {
  std::vector<std::string> lines;
  for (int i = 0; i < file.message_type_count(); ++i) lines.push_back(describe(*file.message_type(i)));
  for (int i = 0; i < file.enum_type_count(); ++i) lines.push_back(describe(*file.enum_type(i)));
  return lines;
}

// '#' starts a comment that runs to the end of the line. Each remaining token is read as hex, so
// "0a 04 # tag" gives the bytes 0x0a and 0x04. A non-hex token makes `stoi` throw and fails the
// test.
std::string read_golden_bytes(const fs::path& hex_file) {
  std::ifstream in(hex_file);
  std::string bytes;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line.substr(0, line.find('#')));
    for (std::string byte; words >> byte;) bytes.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
  }
  return bytes;
}

// Returns null when the name is unknown to the generated pool. Otherwise it returns a fresh,
// owned, empty message of that type.
std::unique_ptr<gp::Message> new_message(const std::string& full_name) {
  const gp::Descriptor* d = gp::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  if (!d) return nullptr;
  return std::unique_ptr<gp::Message>(gp::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Compares line by line, so a failure names the differing type. The check also requires proto3
// syntax and no imports.
TEST(Schema, EveryMessageFieldAndEnumValueIsAsWritten) {
  for (const auto& [file, schema] : {std::pair{chat::LoginRequest::descriptor()->file(), "chat.schema"},
                                     std::pair{sdk::OrderInfo::descriptor()->file(), "sdk.schema"}}) {
    SCOPED_TRACE(schema);
    const std::vector<std::string> expected = read_lines(golden_dir / schema);
    const std::vector<std::string> actual = describe(*file);
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(actual[i], expected[i]);
    EXPECT_EQ(file->syntax(), gp::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->dependency_count(), 0);
  }
  EXPECT_EQ(chat::LoginRequest::descriptor()->file()->package(), "chat");
  EXPECT_EQ(sdk::OrderInfo::descriptor()->file()->package(), "sdk");
}

// The first list must resolve exactly as spelled and the second must not, so a rename in either
// direction fails. Lookups are case-sensitive and need the package prefix.
TEST(Schema, BothFilesAreRegisteredWithTheGeneratedPool) {
  const gp::DescriptorPool* pool = gp::DescriptorPool::generated_pool();
  for (const char* name : {"chat.UserChatMessageResopnse", "chat.GetLoobyRequest", "chat.SetLoobyDataRequest",
                           "chat.SetLoobyDataResponse", "sdk.RavoInAppPurchaseProductInfo", "sdk.OrderInfo"})
    EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
  for (const char* name : {"chat.UserChatMessageResponse", "chat.GetLobbyRequest", "Chat.LoginRequest",
                           "LoginRequest", "sdk.DiscountInfo"})
    EXPECT_EQ(pool->FindMessageTypeByName(name), nullptr) << name;
  EXPECT_EQ(chat::UserChatMessageResopnse().GetTypeName(), "chat.UserChatMessageResopnse");
}

// Every golden encoding parses into the generated class and serializes back
// to the very same bytes (fields in number order, packed repeated numbers).
TEST(Schema, GoldenEncodingsSurviveTheGeneratedClasses) {
  // Counts the `.hex` files checked, so an empty or wrong directory fails at the end instead of
  // passing silently.
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(golden_dir)) {
    if (entry.path().extension() != ".hex") continue;
    // The file stem is the full type name: "chat.LoginRequest.hex" is parsed as
    // `chat.LoginRequest`.
    const std::string type = entry.path().stem().string();
    SCOPED_TRACE(type);
    const std::string bytes = read_golden_bytes(entry.path());
    std::unique_ptr<gp::Message> message = new_message(type);
    ASSERT_NE(message, nullptr);
    ASSERT_TRUE(message->ParseFromString(bytes));
    // Byte-for-byte equality holds only when the golden bytes are in the canonical encoding the
    // generated code writes.
    EXPECT_EQ(message->SerializeAsString(), bytes);
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// Each value is picked to exercise an encoding edge, and the expected bytes come from the golden
// file named after the type.
TEST(Schema, PopulatedMessagesEncodeToTheGoldenBytes) {
  chat::LoginRequest login;
  login.set_passport("ravo");
  login.set_password("pw");
  login.set_host_name("pc");
  login.set_region(chat::InternationalClient);

  chat::KeepaliveRequest keepalive;
  keepalive.set_sequence(-1);
  keepalive.set_ravo_id(300);
  keepalive.set_host_name("h");

  chat::PushNotificationMessage push;  // an unnamed number stays: the enum is open
  // This is 2^32 + 1, so it only survives if the field is wider than 32 bits.
  push.set_id(4294967297ULL);
  push.set_notify_type(static_cast<chat::NotificationType>(12345));
  push.set_app_id(9);
  push.set_is_user_processed(true);

  sdk::RavoDiscountInfo discount;  // the two times are unsigned 32-bit
  discount.set_off(20);
  discount.set_type(sdk::InAppPurchaseProductDiscountTypeTimed);
  // 3000000000 exceeds the signed 32-bit maximum and 4294967295 is the unsigned maximum, so any
  // signed handling would show.
  discount.set_start_time(3000000000U);
  discount.set_end_time(4294967295U);

  sdk::RavoInAppPurchaseProductInfo product;  // no extraInfo: field 8 is absent
  product.set_product_id(7);
  // `mutable_discount` alone makes the sub-message present; only `off` is set inside it.
  product.mutable_discount()->set_off(10);

  for (const gp::Message* m : std::initializer_list<const gp::Message*>{&login, &keepalive, &push, &discount, &product}) {
    SCOPED_TRACE(m->GetTypeName());
    EXPECT_EQ(m->SerializeAsString(), read_golden_bytes(golden_dir / (m->GetTypeName() + ".hex")));
  }

  // Parsing the encoding back must keep the unnamed enum number and the large unsigned time.
  chat::PushNotificationMessage parsed;
  ASSERT_TRUE(parsed.ParseFromString(push.SerializeAsString()));
  EXPECT_EQ(parsed.notify_type(), 12345);
  sdk::RavoDiscountInfo parsed_discount;
  ASSERT_TRUE(parsed_discount.ParseFromString(discount.SerializeAsString()));
  EXPECT_EQ(parsed_discount.start_time(), 3000000000U);
}

// In proto3 no default value is written, so every default message is 0 bytes, and an empty string
// parses without error.
TEST(Schema, EmptyMessagesAreZeroBytesBothWays) {
  for (const gp::FileDescriptor* file : {chat::LoginRequest::descriptor()->file(), sdk::OrderInfo::descriptor()->file()}) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      std::unique_ptr<gp::Message> m = new_message(file->message_type(i)->full_name());
      ASSERT_NE(m, nullptr) << file->message_type(i)->full_name();
      EXPECT_EQ(m->ByteSizeLong(), 0U) << m->GetTypeName();
      EXPECT_TRUE(m->ParseFromString("")) << m->GetTypeName();
    }
  }
}

// Message fields keep presence even in proto3: setting `product_id` makes neither sub-message
// present.
TEST(Schema, MessageFieldsHavePresence) {
  sdk::RavoInAppPurchaseProductInfo product;
  product.set_product_id(1);
  sdk::RavoInAppPurchaseProductInfo parsed;
  ASSERT_TRUE(parsed.ParseFromString(product.SerializeAsString()));
  EXPECT_FALSE(parsed.has_discount());
  EXPECT_FALSE(parsed.has_extrainfo());

  product.mutable_extrainfo();  // present though empty: written as field 8 of length 0
  ASSERT_TRUE(parsed.ParseFromString(product.SerializeAsString()));
  EXPECT_TRUE(parsed.has_extrainfo());
  EXPECT_FALSE(parsed.has_discount());
}

// The bridge fills requests from JSON: lowerCamelCase or schema names, bytes
// as Base64, 64-bit numbers as strings or numbers, unknown members dropped.
TEST(Schema, JsonMappingOfTheBridgeRequests) {
  // Without `ignore_unknown_fields`, the "extra" member would make the parse fail.
  gp::util::JsonParseOptions lenient;
  lenient.ignore_unknown_fields = true;

  chat::SetUserAchievementRequest set;
  // Mixes lowerCamelCase and schema-name keys, a uint64 given as the string "5", and bytes fields
  // given as Base64.
  ASSERT_TRUE(gp::util::JsonStringToMessage(
                  R"({"userRavoId":"5","user_token":"dG9r","appId":-2,"apiName":"QUNIXzE=","isTryUnlock":true,"extra":1})",
                  &set, lenient)
                  .ok());
  EXPECT_EQ(set.user_ravo_id(), 5U);
  EXPECT_EQ(set.user_token(), "tok");
  EXPECT_EQ(set.app_id(), -2);
  EXPECT_EQ(set.api_name(), "ACH_1");
  EXPECT_TRUE(set.is_try_unlock());

  chat::ClearUserAchievementRequest clear;
  // The test requires this parse to fail.
  EXPECT_FALSE(gp::util::JsonStringToMessage(R"({"apiName":"ACH_1"})", &clear, lenient).ok())
      << "a plain name where Base64 is due is refused";

  std::string json;
  sdk::RavoInAppPurchaseProductInfo product;
  product.mutable_extrainfo()->set_bundle_rule("b");
  chat::SearchLobbyRequest search;
  search.set_distancefilter(chat::Lobby_Distance_Filter_Far);
  ASSERT_TRUE(gp::util::MessageToJsonString(product, &json).ok());
  // Output uses lowerCamelCase names, leaves out default fields, and writes bytes as Base64.
  EXPECT_EQ(json, R"({"extraInfo":{"bundleRule":"Yg=="}})");
  json.clear();
  ASSERT_TRUE(gp::util::MessageToJsonString(search, &json).ok());
  // Enums are written as their value names, not as numbers.
  EXPECT_EQ(json, R"({"distanceFilter":"Lobby_Distance_Filter_Far"})");
}

}  // namespace
