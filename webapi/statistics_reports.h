#pragma once
// Usage reports to the platform's statistics endpoint (StatisticsServiceUrl):
// the installed games and the machine's hardware after each log-in, each
// finished installation, and each download's figures. Unsigned, the reply
// ignored by the callers ("resultCode"/"result"). The form is
// "action=<name>&JsonData=<compact JSON>", the JSON inserted as it is, as the
// endpoint reads it: in the query of a GET or the body of a POST.
//
// The user's password digest is never sent: it stands for the password
// itself (a log-in accepts it as is) and a GET query lands in server logs.
// The "password" member stays in the reports, empty.
//
// Each call runs on the caller's thread for at most the transport's
// time-outs; a failed report is dropped.

#include "webapi/client_request.h"
#include "webapi/hardware_info.h"

#include <cstdint>
#include <string>
#include <vector>

// What the download report reads of a download's statistics record (the
// download engine's DownloadInfoLog).
struct DownloadReportFigures {
  std::uint64_t downloadedBytes = 0;          // all bytes downloaded
  std::uint64_t downloadedSinceCreated = 0;   // by this downloader
  std::uint64_t uploadedBytes = 0;
  std::int32_t fromServerBytes = 0;           // from HTTP sources
  std::int32_t lowSpeedSeconds = 0;           // seconds under 102400 bytes/s
  std::int32_t downloadingSeconds = 0;
  std::uint32_t maxSpeed = 0;                 // bytes per second
  std::int32_t limitSpeed = 0;
  float percent = 0;
};

// The report bodies, as they go out (tests pin them).
namespace statistics_text {
std::string InstalledQuery(const std::string& userId, const std::vector<std::uint64_t>& ids);
std::string HardwareQuery(const std::string& userId, const HardwareRecord& hardware);
std::string InstallSuccessBody(const std::string& userId, std::uint64_t appId);
// Empty when nothing is to be sent: a finished download that loaded under 1 KiB.
std::string DownloadLogBody(const std::string& userId, std::uint64_t appId, const DownloadReportFigures& figures);
}  // namespace statistics_text

// GET "action=installed": the app ids in the library's order.
ClientRequest::ResponseResult SendInstalledAppsLog(const std::string& userId, std::vector<std::uint64_t> ids);
// GET "action=hardware_config" with a fresh hardware survey (the probe given,
// this machine's by default).
ClientRequest::ResponseResult SendHardwareConfigLog(const std::string& userId,
                                                    std::unique_ptr<ISystemProbe> probe = nullptr);
// The reports of a successful log-in, in their order: the installed games,
// then the hardware. The logged-in loop calls it as its fifth step.
void SendLogInReports(const std::string& userId, const std::vector<std::uint64_t>& installedIds);

// POST "action=installsuccess" (the game library on kInstallAppFinish).
ClientRequest::ResponseResult SendInstallSuccessLog(const std::string& userId, std::uint64_t appId);

namespace ClientRequest {
// POST "action=downlog"; 1 when nothing was sent, 0 when it was. The download
// engine binds it to the user and the app when it prepares a task's download
// and calls it with the figures of its DownloadInfoLog on release.
std::int32_t SendDownloadLog(const std::string& userId, std::uint64_t appId, const DownloadReportFigures& figures);
}  // namespace ClientRequest
