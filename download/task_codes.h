#pragma once
// The task manager's operation codes: the replies of the task operations on
// the bus, shared by the manager and the components it hands work to.

namespace task_code {
inline constexpr int kDone = 0;
inline constexpr int kUnknown = 1;
inline constexpr int kNoStatusFolder = 3;
inline constexpr int kNoTorrent = 4;
inline constexpr int kNoInstallSpace = 5;
inline constexpr int kRunning = 7;
inline constexpr int kCompleted = 8;
inline constexpr int kStartFailed = 9;
inline constexpr int kEmptyFolder = 16;
inline constexpr int kUnwritableFolder = 17;
inline constexpr int kDailyLimit = 18;
inline constexpr int kNothingToReinstall = 19;
inline constexpr int kNoDownloadSpace = 20;
}  // namespace task_code
