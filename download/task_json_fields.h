#pragma once
// The task record's JSON members: one table, read by the writer and the
// reader alike, so the stored form and the loaded form cannot drift apart.

#include "download/download_task_info.h"

#include <string>

namespace task_json {

enum class Form {
  stored,   // tasks_v2.dat: raw names, the archive password sealed
  display,  // the user interface: names percent-encoded, no password
  report,   // pushes of a task's stored form: raw names, no password
};

// The members in their fixed order; with `all` false only "id" to "password".
void WriteMembers(JsonWriter& writer, const DownloadTaskInfo& task, Form form, bool all);
std::string ToText(const DownloadTaskInfo& task, Form form);
// Null when the text is not a JSON object.
DownloadTaskPtr FromText(const std::string& text);

}  // namespace task_json
