/*
 * Reads and writes setting.json from one table, kFields, which pairs each field with its section,
 * its name and a UserSettings member pointer held in a variant. Write walks the table and opens or
 * closes a nested object whenever the section changes. Read looks up each field's section object
 * and visits the variant to store a normalized value. CopyPresent copies only the fields whose
 * section was found. All three iterate the same table, so a new field is one new row, placed next
 * to its section's other rows.
 */
#include "core/settings_json.h"

#include "foundation/text.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <variant>
#include <vector>

namespace settings_json {
namespace {

using Trel::json::get_bool;
using Trel::json::get_int;
using Trel::json::get_string;

constexpr int kSpeedLimitUnset = 8192;  // a stored 8192 means "no limit chosen"

// Stored values are brought into range on reading: CloseButton maps 5 to 2, UpdateBehavior maps 7
// to 0 and SpeedLimit maps 8192 to 0; the other fields pass unchanged.
int CloseButton(int v) { return v == 0 || v == 1 ? v : 2; }
int ZeroOrOne(int v) { return v == 1 ? 1 : 0; }
int SpeedLimit(int v) { return v == kSpeedLimitUnset ? 0 : v; }
int UpdateBehavior(int v) { return v >= 0 && v <= 3 ? v : 0; }
int AsIs(int v) { return v; }

// "startupType": any non-zero number, or a text that reads as one, is 1.
int OnOff(const rapidjson::Value* value) {
  bool nonZero = false;
  // An absent value or any other JSON type yields 0. A number is compared as a double, so 0.5
  // gives 1.
  if (value && value->IsString()) nonZero = Trel::parse_int64(value->GetString()) != 0;
  else if (value && value->IsNumber()) nonZero = value->GetDouble() != 0;
  return nonZero ? 1 : 0;
}

// An int member plus the function applied to it on reading; writing stores the member unchanged.
struct IntField {
  int UserSettings::*member;
  int (*normalize)(int) = AsIs;
};
// An int member read through OnOff, so it accepts text as well as numbers.
struct OnOffField {
  int UserSettings::*member;
};
using Member = std::variant<bool UserSettings::*, IntField, OnOffField, std::string UserSettings::*,
                            std::vector<std::string> UserSettings::*>;

struct Field {
  Section section;
  const char* name;
  Member member;
};

struct SectionName {
  Section section;
  const char* name;
};
constexpr SectionName kSectionNames[] = {
    {kAccount, "account"}, {kBasic, "basic"},   {kDownload, "download"}, {kInternational, "international"},
    {kInApp, "inApp"},     {kWindow, "window"}, {kUpdate, "update"},
};

// The file's fields in the file's order; sections are contiguous.
const Field kFields[] = {
    {kAccount, "isAutoLogin", &UserSettings::isAutoLogin},
    {kAccount, "userName", &UserSettings::userName},
    {kAccount, "passWord", &UserSettings::passWord},
    {kAccount, "isRemeberMe", &UserSettings::isRemeberMe},
    {kBasic, "onClickCloseButton", IntField{&UserSettings::onClickCloseButton, CloseButton}},
    {kBasic, "onRunApp", IntField{&UserSettings::onRunApp, ZeroOrOne}},
    {kBasic, "isAutoRun", &UserSettings::isAutoRun},
    {kBasic, "isRemindMeQuit", &UserSettings::isRemindMeQuit},
    {kDownload, "downloadPath", &UserSettings::libraryFolders},
    {kDownload, "isSpeedLimit", &UserSettings::isSpeedLimit},
    {kDownload, "isUploadLimit", &UserSettings::isUploadLimit},
    {kDownload, "speedLimit", IntField{&UserSettings::speedLimit, SpeedLimit}},
    {kDownload, "uploadLimit", IntField{&UserSettings::uploadLimit}},
    {kDownload, "defaultPathIndex", IntField{&UserSettings::defaultPathIndex}},
    {kDownload, "customTempDownloadPath", &UserSettings::customTempDownloadPath},
    {kDownload, "tempDownloadPath", &UserSettings::tempDownloadPath},
    {kInternational, "language", &UserSettings::language},
    {kInternational, "region", &UserSettings::region},
    {kInApp, "capturehotkey", &UserSettings::capturehotkey},
    {kInApp, "startrechotkey", &UserSettings::startrechotkey},
    {kInApp, "stoprechotkey", &UserSettings::stoprechotkey},
    {kInApp, "screenshotpath", &UserSettings::screenshotpath},
    {kWindow, "width", IntField{&UserSettings::width}},
    {kWindow, "height", IntField{&UserSettings::height}},
    {kUpdate, "behavior", IntField{&UserSettings::behavior, UpdateBehavior}},
    {kUpdate, "skip", &UserSettings::skip},
    {kTop, "startupType", OnOffField{&UserSettings::startupType}},
};

// Returns nullptr for kTop, which has no key; callers only ask for the other sections.
const char* SectionKey(Section section) {
  for (const auto& s : kSectionNames)
    if (s.section == section) return s.name;
  return nullptr;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

using Writer = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

void String(Writer& w, const std::string& value) {
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

void WriteField(Writer& w, const Field& f, const UserSettings& s) {
  w.Key(f.name);
  std::visit(Overloaded{
                 [&](bool UserSettings::*m) { w.Bool(s.*m); },
                 [&](IntField i) { w.Int(s.*i.member); },
                 [&](OnOffField i) { w.Int(s.*i.member); },
                 [&](std::string UserSettings::*m) { String(w, s.*m); },
                 [&](std::vector<std::string> UserSettings::*m) {
                   w.StartArray();
                   for (const std::string& item : s.*m) String(w, item);
                   w.EndArray();
                 },
             },
             f.member);
}

void ReadField(const rapidjson::Value& container, const Field& f, UserSettings& s) {
  std::visit(Overloaded{
                 [&](bool UserSettings::*m) { s.*m = get_bool(container, f.name); },
                 [&](IntField i) { s.*i.member = i.normalize(get_int(container, f.name)); },
                 [&](OnOffField i) { s.*i.member = OnOff(Trel::json::find(container, f.name)); },
                 [&](std::string UserSettings::*m) { s.*m = get_string(container, f.name); },
                 [&](std::vector<std::string> UserSettings::*m) {
                   (s.*m).clear();
                   // The list was cleared first, so an absent or non-array value leaves it empty.
                   // Each element goes through to_string whatever its type.
                   const auto* list = Trel::json::find(container, f.name);
                   if (!list || !list->IsArray()) return;
                   for (const auto& element : list->GetArray()) (s.*m).push_back(Trel::json::to_string(element));
                 },
             },
             f.member);
}

}  // namespace

std::string Write(const UserSettings& settings) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  Section open = kTop;
  for (const Field& f : kFields) {
    // Sections are contiguous in kFields, so a change of section closes the previous nested object
    // and opens the next one, while kTop fields go to the root. With startupType last, the update
    // object closes and startupType follows at the root.
    if (f.section != open) {
      if (open != kTop) w.EndObject();
      open = f.section;
      if (open != kTop) {
        w.Key(SectionKey(open));
        w.StartObject();
      }
    }
    WriteField(w, f, settings);
  }
  // Closes the last section when the table ends inside one; the root is closed next.
  if (open != kTop) w.EndObject();
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

Reading Read(std::string_view text) {
  Reading r;
  rapidjson::Document doc;
  r.parsed = Trel::json::parse(doc, text);
  // Anything but a parsed JSON object leaves sections at 0 and the values at their defaults.
  if (r.parsed != Trel::json::parse_error::none || !doc.IsObject()) return r;
  for (const Field& f : kFields) {
    const rapidjson::Value* container = &doc;
    // A missing section object skips its fields and leaves its bit clear, so CopyPresent keeps the
    // current values for them.
    if (f.section != kTop) container = Trel::json::find(doc, SectionKey(f.section));
    if (!container) continue;
    // kTop's bit is set for every JSON object, since its container is the root itself.
    r.sections |= f.section;
    ReadField(*container, f, r.values);
  }
  return r;
}

void CopyPresent(const Reading& reading, UserSettings& to) {
  for (const Field& f : kFields) {
    if (!reading.Has(f.section)) continue;
    // The generic lambda covers the bool and string members. For libraryFolders the non-template
    // vector overload wins, so that member is left as it is.
    std::visit(Overloaded{
                   [&](auto UserSettings::*m) { to.*m = reading.values.*m; },
                   [&](IntField i) { to.*i.member = reading.values.*i.member; },
                   [&](OnOffField i) { to.*i.member = reading.values.*i.member; },
                   [](std::vector<std::string> UserSettings::*) {},  // the library folders follow their own rule
               },
               f.member);
  }
}

}  // namespace settings_json
