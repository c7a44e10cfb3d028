/*
 * Builds the statistics reports' texts and sends them to the statistics endpoint. The
 * statistics_text functions write each report's JSON with a rapidjson Writer over a StringBuffer
 * and put the "action=...&JsonData=" prefix in front. The Send functions pass those texts to
 * GetRequest or PostRequest with the reply keys "resultCode" and "result". The helpers in the
 * anonymous namespace shape members as JSON strings, whole gibibytes, kilobyte texts or per-second
 * rates. SendLogInReports sends the installed-apps report before the hardware one, and
 * SendDownloadLog sends nothing when DownloadLogBody returns empty.
 */
#include "webapi/statistics_reports.h"

#include "foundation/format.h"
#include "foundation/text.h"
#include "foundation/url.h"
#include "webapi/service_settings.h"

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// A figure of the downloaded kilobytes below which a finished download
// loaded nothing worth a report.
constexpr std::uint64_t kNothingLoadedBytes = 1024;
// Paired with kNothingLoadedBytes in DownloadLogBody: a download past 99.9 percent that loaded
// fewer than 1024 bytes since it was created gets an empty body and no report.
constexpr float kFinishedPercent = 99.9f;

void Text(Writer& w, const char* key, const std::string& value) {
  w.Key(key);
  // The explicit length makes the writer take the whole string, embedded NUL bytes included,
  // instead of stopping at the first one.
  w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

// The identity members every log-in report starts with.
void Identity(Writer& w, const std::string& userId) {
  Text(w, "userid", userId);
  // Written as an empty string for every user, whatever the caller holds.
  Text(w, "password", "");
}

// The text is converted to UTF-8 before percent-encoding, so the JSON string holds only the
// encoded form.
std::string Encoded(const std::string& text) { return Trel::url_encode(Trel::ansi_to_utf8(text)); }

std::int64_t WholeGibibytes(std::uint64_t bytes) {
  // Integer division truncates: 8589934592 bytes give 8, and anything under 1073741824 bytes gives
  // 0.
  return static_cast<std::int64_t>(bytes) / 1024 / 1048576;
}

std::string Kilobytes(std::uint64_t bytes) { return ClientRequest::ToKilobytesText(static_cast<std::int64_t>(bytes)); }

// Kilobytes per downloading second, 0 when nothing was downloading.
std::string PerSecond(std::uint64_t bytes, std::int32_t seconds) {
  if (seconds <= 0) return "0";
  // Both divisions truncate: 5242880 bytes over 3 seconds give 5120 / 3 = 1706.
  return std::to_string(static_cast<std::int32_t>(bytes / 1024) / seconds);
}

}  // namespace

namespace statistics_text {

std::string InstalledQuery(const std::string& userId, const std::vector<std::uint64_t>& ids) {
  rapidjson::StringBuffer b;
  Writer w(b);
  w.StartObject();
  Identity(w, userId);
  w.Key("ids");
  w.StartArray();
  // The ids are written in the order given, so the array keeps the caller's order. An empty vector
  // writes [].
  for (auto id : ids) w.Uint64(id);
  w.EndArray();
  w.EndObject();
  // The compact JSON goes after the prefix without percent-encoding.
  return std::string("action=installed&JsonData=") + b.GetString();
}

std::string HardwareQuery(const std::string& userId, const HardwareRecord& h) {
  rapidjson::StringBuffer b;
  Writer w(b);
  w.StartObject();
  Identity(w, userId);
  Text(w, "cpu", Encoded(h.cpu));
  Text(w, "gpu1", Encoded(h.gpu1));
  w.Key("gpu1_memory");
  // Each memory size goes as whole gibibytes, so a 512 MiB card reports 0.
  w.Int64(WholeGibibytes(h.gpu1Memory));
  Text(w, "gpu2", Encoded(h.gpu2));
  w.Key("gpu2_memory");
  w.Int64(WholeGibibytes(h.gpu2Memory));
  Text(w, "directx", Encoded(h.directx));
  Text(w, "os", Encoded(h.os));
  w.Key("memory");
  w.Int64(WholeGibibytes(h.memory));
  w.EndObject();
  return std::string("action=hardware_config&JsonData=") + b.GetString();
}

std::string InstallSuccessBody(const std::string& userId, std::uint64_t appId) {
  return Trel::sprintf(R"(action=installsuccess&JsonData={"userid":"%s","gameId":%d})", userId, appId);
}

std::string DownloadLogBody(const std::string& userId, std::uint64_t appId, const DownloadReportFigures& f) {
  // A report is skipped only when both conditions hold. An unfinished download, or a finished one
  // that loaded at least 1024 bytes, is still reported.
  if (f.percent > kFinishedPercent && f.downloadedSinceCreated < kNothingLoadedBytes) return {};
  rapidjson::StringBuffer b;
  Writer w(b);
  w.StartObject();
  Text(w, "c_uid", userId);
  w.Key("c_gid");
  w.Uint64(appId);
  // Apart from c_gid, the figures go as JSON strings, not JSON numbers.
  Text(w, "c_downKB", Kilobytes(f.downloadedBytes));
  // This and c_maxSpeed are plain truncated divisions by 1024 written as decimal text: 3000 gives
  // 2.
  Text(w, "c_downFormServer", std::to_string(f.fromServerBytes / 1024));
  Text(w, "c_lowSpeedTime", std::to_string(f.lowSpeedSeconds));
  Text(w, "c_avgDown", PerSecond(f.downloadedBytes, f.downloadingSeconds));
  Text(w, "c_avgUp", PerSecond(f.uploadedBytes, f.downloadingSeconds));
  Text(w, "c_maxSpeed", std::to_string(f.maxSpeed / 1024));
  Text(w, "c_limitSpeed", std::to_string(f.limitSpeed));
  // "%f" of the single-precision figure: 57.3 is sent as 57.299999.
  Text(w, "c_percent", fmt::format("{:f}", static_cast<double>(f.percent)));
  w.EndObject();
  return std::string("action=downlog&JsonData=") + b.GetString();
}

}  // namespace statistics_text

ClientRequest::ResponseResult SendInstalledAppsLog(const std::string& userId, std::vector<std::uint64_t> ids) {
  return ClientRequest::GetRequest(ClientRequest::StatisticsServiceUrl(), statistics_text::InstalledQuery(userId, ids),
                                   "resultCode", "result");
}

ClientRequest::ResponseResult SendHardwareConfigLog(const std::string& userId, std::unique_ptr<ISystemProbe> probe) {
  // A fresh survey each time, discarded after its record is copied.
  const HardwareRecord record =
      (probe ? HardwareInfo(std::move(probe)) : HardwareInfo(MakeLinuxSystemProbe())).GetInfo();
  return ClientRequest::GetRequest(ClientRequest::StatisticsServiceUrl(),
                                   statistics_text::HardwareQuery(userId, record), "resultCode", "result");
}

void SendLogInReports(const std::string& userId, const std::vector<std::uint64_t>& installedIds) {
  SendInstalledAppsLog(userId, installedIds);
  // Runs after the installed-apps report on the same thread. Both results are discarded, so a
  // failed first report does not stop the second.
  SendHardwareConfigLog(userId);
}

ClientRequest::ResponseResult SendInstallSuccessLog(const std::string& userId, std::uint64_t appId) {
  return ClientRequest::PostRequest(ClientRequest::StatisticsServiceUrl(),
                                    statistics_text::InstallSuccessBody(userId, appId), "resultCode", "result");
}

namespace ClientRequest {

std::int32_t SendDownloadLog(const std::string& userId, std::uint64_t appId, const DownloadReportFigures& figures) {
  const std::string body = statistics_text::DownloadLogBody(userId, appId, figures);
  // 1 tells the caller that nothing was sent.
  if (body.empty()) return 1;
  Callbacks callbacks;
  // The callback returns the same result whatever the reply holds. PostRequest's result is
  // discarded, and 0 is returned once a body was handed over.
  callbacks.onSuccess = [](Response&) { return static_cast<ResponseResult>(1); };
  PostRequest(StatisticsServiceUrl(), body, "resultCode", "result", callbacks);
  return 0;
}

}  // namespace ClientRequest
