#include "webapi/detail/record_reply.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstring>

namespace webapi::detail {
namespace {

using rapidjson::SizeType;

// The most members (or elements) of the root and of the record that are
// built. A platform record has a few dozen; the rest of a longer one is read
// past, so a record of a million short members costs no more than its text.
constexpr SizeType kMaxMembers = 4096;

// Passes a reader's events on to a document: the root and the data member
// are built, up to kMaxMembers members each; every other array or object
// stands as a JSON null, and the events inside it are dropped.
class record_filter {
 public:
  record_filter(rapidjson::Document& doc, const char* dataKey) : doc_(doc), dataKey_(dataKey) {}

  bool too_deep() const { return tooDeep_; }

  bool Null() { return Value([this] { return doc_.Null(); }); }
  bool Bool(bool b) { return Value([&] { return doc_.Bool(b); }); }
  bool Int(int i) { return Value([&] { return doc_.Int(i); }); }
  bool Uint(unsigned u) { return Value([&] { return doc_.Uint(u); }); }
  bool Int64(std::int64_t i) { return Value([&] { return doc_.Int64(i); }); }
  bool Uint64(std::uint64_t u) { return Value([&] { return doc_.Uint64(u); }); }
  bool Double(double d) { return Value([&] { return doc_.Double(d); }); }
  bool RawNumber(const char* s, SizeType n, bool copy) { return Value([&] { return doc_.RawNumber(s, n, copy); }); }
  bool String(const char* s, SizeType n, bool copy) { return Value([&] { return doc_.String(s, n, copy); }); }
  bool Key(const char* s, SizeType n, bool copy) {
    if (skipping()) return true;
    // Keys come only in built objects: the root (1) or the record (2).
    SizeType& built = levels_[depth_].built;
    if (built >= kMaxMembers) {
      dropNext_ = true;  // the member's value goes with it
      return true;
    }
    ++built;
    // The data member is the first of the root's members with its name (a
    // reader finds that one); a later one is left out like any other.
    const bool named = depth_ == 1 && std::strlen(dataKey_) == n && std::memcmp(s, dataKey_, n) == 0;
    nextIsData_ = named && !dataSeen_;
    dataSeen_ = dataSeen_ || named;
    return doc_.Key(s, n, copy);
  }
  bool StartObject() { return Open(false, [this] { return doc_.StartObject(); }); }
  bool StartArray() { return Open(true, [this] { return doc_.StartArray(); }); }
  bool EndObject(SizeType) { return Close([this](SizeType built) { return doc_.EndObject(built); }); }
  bool EndArray(SizeType) { return Close([this](SizeType built) { return doc_.EndArray(built); }); }

 private:
  // A built array or object: its kind and how many members it got.
  struct level {
    bool array = false;
    SizeType built = 0;
  };

  bool skipping() const { return skipFrom_ != 0; }

  // Whether a value in the built container at `depth` (0: the root value
  // itself) is built: not when its member was dropped or its array is full.
  bool Admit(std::size_t depth) {
    if (dropNext_) {
      dropNext_ = false;
      return false;
    }
    level& in = levels_[depth];
    if (!in.array) return true;
    if (in.built >= kMaxMembers) return false;
    ++in.built;
    return true;
  }

  template <class Build>
  bool Value(Build build) {
    if (skipping()) return true;
    return !Admit(depth_) || build();
  }

  template <class Start>
  bool Open(bool array, Start start) {
    const std::size_t parent = depth_;
    if (++depth_ > Trel::json::kMaxDepth) {
      tooDeep_ = true;
      return false;  // the reader stops
    }
    if (skipping()) return true;
    const bool admitted = Admit(parent);
    const bool built = admitted && (depth_ == 1 || (depth_ == 2 && nextIsData_));
    nextIsData_ = false;
    if (built) {
      levels_[depth_] = level{array, 0};
      return start();
    }
    skipFrom_ = depth_;
    return !admitted || doc_.Null();
  }

  template <class End>
  bool Close(End end) {
    const std::size_t closing = depth_--;
    if (!skipping()) return end(levels_[closing].built);
    if (closing == skipFrom_) skipFrom_ = 0;
    return true;
  }

  rapidjson::Document& doc_;
  const char* dataKey_;
  level levels_[3];           // 0: around the root, 1: the root, 2: the record
  std::size_t depth_ = 0;     // arrays and objects open, built or not
  std::size_t skipFrom_ = 0;  // the depth of the container being left out; 0: none
  bool dropNext_ = false;     // the next value belongs to a member that was dropped
  bool nextIsData_ = false;   // the root's member whose value comes next is the data member
  bool dataSeen_ = false;
  bool tooDeep_ = false;
};

}  // namespace

Trel::json::parse_error parse_record_reply(rapidjson::Document& doc, std::string_view text, const char* dataKey) {
  rapidjson::MemoryStream memory(text.empty() ? "" : text.data(), text.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
  bool failed = false, tooDeep = false;
  auto generator = [&](rapidjson::Document& handler) {
    record_filter filter(handler, dataKey);
    rapidjson::Reader reader;
    failed = reader.Parse<rapidjson::kParseIterativeFlag>(stream, filter).IsError();
    tooDeep = filter.too_deep();
    return !failed;
  };
  doc.Populate(generator);
  if (!failed) return Trel::json::parse_error::none;
  doc.SetNull();
  return tooDeep ? Trel::json::parse_error::too_deep : Trel::json::parse_error::not_json;
}

}  // namespace webapi::detail
