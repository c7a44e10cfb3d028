#pragma once
// setting.json's form: one table of its fields (section, name, the member of
// UserSettings it holds and how a stored value is brought into range), read
// and written from that one table, in the file's order.
//
//   std::string text = settings_json::Write(view);            // the file's bytes
//   settings_json::Reading r = settings_json::Read(text);     // the values it holds
//   if (r.Has(settings_json::kDownload)) ...                  // what it held at all
//   settings_json::CopyPresent(r, settings);                  // its sections, over the settings
//
// The form knows nothing of passwords, library folders or files: the
// settings manager prepares what is written (the protected password, the
// folder list as stored) and applies its rules to what is read.

#include "core/user_settings.h"
#include "foundation/json.h"

#include <string>
#include <string_view>

namespace settings_json {

// The file's sections, as bits; kTop stands for the members outside any
// section, always read from a JSON object.
enum Section : unsigned {
  kTop = 1u << 0,
  kAccount = 1u << 1,
  kBasic = 1u << 2,
  kDownload = 1u << 3,
  kInternational = 1u << 4,
  kInApp = 1u << 5,
  kWindow = 1u << 6,
  kUpdate = 1u << 7,
};

// Every field, pretty-printed in the table's order; "downloadPath" is
// libraryFolders as given.
std::string Write(const UserSettings& settings);

struct Reading {
  Trel::json::parse_error parsed = Trel::json::parse_error::not_json;
  unsigned sections = 0;  // the Section bits present; 0 unless a JSON object
  // Each field of a present section, an absent member read as false, 0 or
  // the empty text, ints brought into range; "downloadPath" as stored
  // (libraryFolders) and "defaultPathIndex" unbounded.
  UserSettings values;
  bool Has(Section s) const { return (sections & s) != 0; }
};
Reading Read(std::string_view text);

// Copies the fields of the sections the reading holds, libraryFolders aside.
void CopyPresent(const Reading& reading, UserSettings& to);

}  // namespace settings_json
