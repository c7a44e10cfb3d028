#pragma once
// Frame bodies built by hand for the codec tests, with the checksum worked
// out here by its definition rather than by the zlib routine the codec uses.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace frame_testing {

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Adler-32 (RFC 1950) in its big-endian form.
inline std::string adler32(std::string_view data) {
  constexpr std::uint32_t kModulus = 65521;
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : data) {
    a = (a + c) % kModulus;
    b = (b + a) % kModulus;
  }
  return be32(b << 16 | a);
}

// A body: the name length field as given, the name bytes, then the payload,
// closed by a correct checksum.
inline std::string body(std::uint32_t name_field, std::string_view name_and_terminator, std::string_view payload = {}) {
  std::string b = be32(name_field);
  b += name_and_terminator;
  b += payload;
  return b + adler32(b);
}

// A well-formed body for a type name.
inline std::string body_for(const std::string& type_name, std::string_view payload = {}) {
  return body(static_cast<std::uint32_t>(type_name.size() + 1), type_name + '\0', payload);
}

// Sets every field of a message (and of the messages in it) to a value other
// than its default: negative numbers where signed, values above 2^31 and 2^63
// where unsigned, an enum number without a name, bytes with NUL and 0xFF.
inline void fill(google::protobuf::Message& m, int depth = 0) {
  namespace gp = google::protobuf;
  const gp::Descriptor* d = m.GetDescriptor();
  const gp::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* f = d->field(i);
    const int times = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < times; ++k) {
      const bool rep = f->is_repeated();
      switch (f->cpp_type()) {
        case gp::FieldDescriptor::CPPTYPE_INT32:
          rep ? r->AddInt32(&m, f, -7 - k) : r->SetInt32(&m, f, -7);
          break;
        case gp::FieldDescriptor::CPPTYPE_INT64:
          rep ? r->AddInt64(&m, f, -(int64_t{1} << 40) - k) : r->SetInt64(&m, f, -(int64_t{1} << 40));
          break;
        case gp::FieldDescriptor::CPPTYPE_UINT32:
          rep ? r->AddUInt32(&m, f, 3000000000U + k) : r->SetUInt32(&m, f, 3000000000U);
          break;
        case gp::FieldDescriptor::CPPTYPE_UINT64:
          rep ? r->AddUInt64(&m, f, (uint64_t{1} << 63) + 5 + k) : r->SetUInt64(&m, f, (uint64_t{1} << 63) + 5);
          break;
        case gp::FieldDescriptor::CPPTYPE_DOUBLE:
          rep ? r->AddDouble(&m, f, 2.5 + k) : r->SetDouble(&m, f, 2.5);
          break;
        case gp::FieldDescriptor::CPPTYPE_FLOAT:
          rep ? r->AddFloat(&m, f, 1.5F + k) : r->SetFloat(&m, f, 1.5F);
          break;
        case gp::FieldDescriptor::CPPTYPE_BOOL:
          rep ? r->AddBool(&m, f, true) : r->SetBool(&m, f, true);
          break;
        case gp::FieldDescriptor::CPPTYPE_ENUM:
          rep ? r->AddEnumValue(&m, f, 12345 + k) : r->SetEnumValue(&m, f, 12345);
          break;
        case gp::FieldDescriptor::CPPTYPE_STRING: {
          const std::string text("a\0\xff z", 5);
          rep ? r->AddString(&m, f, text) : r->SetString(&m, f, text);
          break;
        }
        case gp::FieldDescriptor::CPPTYPE_MESSAGE:
          if (depth < 3) fill(rep ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), depth + 1);
          break;
      }
    }
  }
}

}  // namespace frame_testing
