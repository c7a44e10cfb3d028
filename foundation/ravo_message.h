#pragma once
// The message numbers of the client core's bus, each with its kind and exact
// signature, written once in RAVO_MESSAGE_TABLE below. The enum, the name
// table and the compile-time signatures that the typed bus functions check
// (foundation/message_bus.h) are all generated from it.
//
// The numbers are fixed: components, the command line and the user-interface
// pushes share them. A number missing from the table carries no bus message.

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>

// Payload types owned by later components; the table only names them.
struct DownloadTaskInfo;  // the download-task record
namespace chat {         // protobuf messages of the chat protocol
class UserChatMessage;
class PushNotificationMessage;
class UserFeedMessage;
class PersonaInformation;
class UserAchievementInfo;
class SetUserAchievementRequest;
class ClearUserAchievementRequest;
}  // namespace chat

// Argument of kRunApp, the local API's "sync" value: 2 skips the cloud-save
// comparison. Its values are given where the run-app handler is written; this
// opaque declaration already makes it a complete 32-bit type.
enum SyncSaveFlag : std::int32_t;

// X(number, name, kind, signature)
//   kind: call  - one handler, called synchronously; signature result(parameters)
//         post  - an event posted to the listeners; signature void(parameters)
//         send  - an event delivered on the sender's thread; void(parameters)
//         command - a command number of the command line only, no bus message
// Reserved numbers that only one side uses keep their entry, so that the
// side that exists stays type-checked: 60, 129 (handlers nothing calls),
// 78, 101, 122 (listeners nothing posts to), 83, 84, 85, 107 (posts nobody
// takes). 113 (a handler with neither arguments nor result) has no name.
// 17, 18 and 19 are the local API's shell actions on a game (open its
// settings program, install folder, save folder): they never leave the
// process, so no peer knows their numbers. 150 to 152 carry the local API's
// requests to the game services; they never leave the process either. Their
// handlers queue the network work on the game services' own thread and
// answer with a future, so no bus lock is held while the platform answers.
#define RAVO_MESSAGE_TABLE(X)                                                                            \
  X(0, kNoCommand, command, void())                                                                      \
  X(1, kGetCurrentUserToken, call, std::string())                                                        \
  X(2, kGetCurrentUser, call, std::string())                                                             \
  X(3, kLogin, call, std::string(std::string, std::string, std::string, bool, bool))                     \
  X(4, kLoginWithVerify, call, std::string(std::string, std::string, std::string, bool, bool))           \
  X(5, kSendOtp, call, std::string(std::string))                                                         \
  X(6, kGetTags, call, std::string())                                                                    \
  X(7, kGetAppTagsWithoutRecent, call, std::string())                                                    \
  X(8, kGetTag, call, std::string(std::string))                                                          \
  X(9, kCustomTagApp, call, std::string(std::string, unsigned long long))                                \
  X(10, kTagApp, call, std::string(std::string, unsigned long long))                                     \
  X(11, kUntagApp, call, std::string(std::string, unsigned long long))                                   \
  X(12, kGetApps, call, std::string())                                                                   \
  X(13, kGetApp, call, std::string(unsigned long long, bool))                                            \
  X(14, kGetAppStoreUrl, call, std::string(unsigned long long))                                          \
  X(15, kGetAppStatus, call, std::string(unsigned long long))                                            \
  X(16, kSortFilterApps, call, std::string(std::string, std::string))                                    \
  X(17, kOpenAppConfig, call, bool(unsigned long long))                                                  \
  X(18, kOpenAppDir, call, bool(unsigned long long))                                                     \
  X(19, kOpenAppSaveDir, call, bool(unsigned long long))                                                 \
  X(20, kShowApp, command, void())                                                                       \
  X(21, kRunApp, call, std::string(unsigned long long, SyncSaveFlag))                                    \
  X(22, kUninstallApp, call, std::string(unsigned long long))                                            \
  X(23, kUninstallAppFinish, post, void(unsigned long long))                                             \
  X(24, kCreateLink, call, std::string(unsigned long long))                                              \
  X(26, kClearSettings, post, void())                                                                    \
  X(27, kGetSettings, call, std::string())                                                               \
  X(28, kSetSettings, call, std::string(std::string))                                                    \
  X(29, kGetAppLibs, call, std::string())                                                                \
  X(30, kAddAppLib, call, int(std::string))                                                              \
  X(31, kRestoreAppLib, call, int(std::string))                                                          \
  X(32, kGetManifest, call, std::string(unsigned long long))                                             \
  X(33, kSetManifest, call, std::string(std::string))                                                    \
  X(34, kCreateTask, call, std::string(unsigned long long, std::string, std::string))                    \
  X(35, kReinstallApp, call, std::string(unsigned long long))                                            \
  X(36, kAppClassificationChanged, post, void(std::string, std::string, unsigned long long, int))        \
  X(38, kSetSpeedLimit, send, void(int, int))                                                            \
  X(39, kDeleteTask, call, std::string(unsigned long long))                                              \
  X(40, kPauseTask, call, std::string(unsigned long long))                                               \
  X(41, kResumeTask, call, std::string(unsigned long long))                                              \
  X(42, kGetTasks, call, std::string())                                                                  \
  X(43, kRecheckApp, call, std::string(unsigned long long))                                              \
  X(44, kGetRecheckAppTask, call, std::string(unsigned long long))                                       \
  X(45, kRecheckAppResult, post, void(std::shared_ptr<DownloadTaskInfo>))                                \
  X(46, kRepairApp, call, std::string(unsigned long long))                                               \
  X(47, kBanTask, call, std::string(unsigned long long))                                                 \
  X(48, kResetDownloadCount, call, std::string())                                                        \
  X(49, kResetAppDownloadCount, call, std::string(unsigned long long))                                   \
  X(50, kClearAppDownloadFiles, call, std::string(unsigned long long))                                   \
  X(51, kPreAppAction, call, std::string(unsigned long long))                                            \
  X(53, kGetRedists, call, std::string(unsigned long long))                                              \
  X(54, kCreateRedistsTask, call, std::string(unsigned long long))                                       \
  X(55, kGetRedistsTask, call, std::string(unsigned long long))                                          \
  X(56, kDeleteRedistsTask, call, std::string(unsigned long long))                                       \
  X(58, kGetFriendsList, call, std::string())                                                            \
  X(59, kGetDlcList, call, std::string(unsigned long long, std::string, unsigned long long))             \
  X(60, kGetOwnedDlcList, call, std::string(unsigned long long, std::string, unsigned long long))        \
  X(61, kIsDlcInstalled, call,                                                                           \
    std::string(unsigned long long, std::string, unsigned long long, unsigned long long))                \
  X(68, kGetVersion, call, std::string())                                                                \
  X(69, kCheckAppUpdate, call, std::string(unsigned long long))                                          \
  X(70, kUpdateApp, call, std::string(unsigned long long))                                               \
  X(72, kInstallAppFinish, post, void(unsigned long long, std::string, int))                             \
  X(73, kAppUpdateFinish, post,                                                                          \
    void(unsigned long long, std::string, std::string, std::shared_ptr<DownloadTaskInfo>))               \
  X(75, kAppStart, post, void(unsigned long long, long long))                                            \
  X(76, kAppProcessExit, post, void(unsigned long long, long long))                                      \
  X(77, kAppLaunchFinish, post, void(unsigned long long, long long))                                     \
  X(78, kAppQuitRequest, post, void(unsigned long long))                                                 \
  X(79, kAppQuit, post, void(unsigned long long))                                                        \
  X(81, kAppPlayTimeRecorded, post, void(unsigned long long, unsigned long long, int))                   \
  X(82, kAppExitsAbnormally, post, void(unsigned long long, int))                                        \
  X(83, kChatConnectionChanged, post, void(bool))                                                        \
  X(84, kChatSocketClosed, post, void(bool))                                                             \
  X(85, kChatKeepaliveTimeout, post, void(int))                                                          \
  X(86, kChatMessage, post,                                                                              \
    void(std::shared_ptr<chat::UserChatMessage>, std::shared_ptr<chat::PersonaInformation>))             \
  X(87, kPushNotification, post,                                                                         \
    void(std::shared_ptr<chat::PushNotificationMessage>, std::shared_ptr<chat::PersonaInformation>))     \
  X(88, kFriendFeed, post,                                                                               \
    void(std::shared_ptr<chat::UserFeedMessage>, std::shared_ptr<chat::PersonaInformation>))             \
  X(89, kGetNotifications, call, std::string())                                                          \
  X(90, kHandleNotification, call, std::string(unsigned long long, std::string))                         \
  X(91, kBefriend, call, std::string(unsigned long long, std::string))                                   \
  X(92, kRemarkName, call, bool(unsigned long long, std::string))                                        \
  X(93, kDeleteFriend, call, bool(unsigned long long))                                                   \
  X(94, kSendChatMessage, post, void(unsigned long long, std::string))                                   \
  X(95, kGetCloudArchive, call, std::string(unsigned long long))                                         \
  X(96, kUploadCloudArchive, call, bool(unsigned long long))                                             \
  X(97, kDownloadCloudArchive, call, bool(unsigned long long))                                           \
  X(98, kRestoreFromLocal, call, bool(unsigned long long))                                               \
  X(99, kGetCloudArchiveProgress, call, std::string(unsigned long long))                                 \
  X(100, kCloudArchiveTaskResult, post, void(unsigned long long, std::string))                           \
  X(101, kCommandLine, post, void(RavoMessage, unsigned long long))                                      \
  X(102, kOpenWebGame, post, void(unsigned long long))                                                   \
  X(103, kOpenUri, post, void(std::string))                                                              \
  X(104, kNewWindow, post, void(std::string))                                                            \
  X(105, kRefund, post, void(std::string))                                                               \
  X(106, kRefundResponse, post, void(std::string))                                                       \
  X(107, kAchievementUnlocked, post, void(unsigned long long, chat::UserAchievementInfo))                \
  X(108, kGetDeveloperApps, call, std::string())                                                         \
  X(114, kZipFileFinish, post, void(std::string))                                                        \
  X(115, kAddListener, call, std::string(std::string))                                                   \
  X(116, kRemoveListener, call, std::string(std::string))                                                \
  X(117, kClientUpdateReady, post, void(std::string, std::string))                                       \
  X(118, kUpdateClient, post, void())                                                                    \
  X(120, kPreQuit, call, std::string())                                                                  \
  X(121, kLoginSucceeded, post, void())                                                                  \
  X(122, kRelogin, post, void(std::string))                                                              \
  X(123, kAntiAddiction, post, void(unsigned long long, std::string))                                    \
  X(124, kAntiAddictionUnhealthyTime, post, void(unsigned long long, std::string))                       \
  X(125, kAntiAddictionTimeOver, post, void(unsigned long long, std::string))                            \
  X(127, kQuit, post, void())                                                                            \
  X(128, kSwitchUser, post, void())                                                                      \
  X(129, kSkipClientUpdate, call, int(std::string))                                                      \
  X(130, kGetRemoteStorage, call, std::string(unsigned long long))                                       \
  X(131, kRemoteStorageUp, call, bool(unsigned long long))                                               \
  X(132, kRemoteStorageDown, call, bool(unsigned long long))                                             \
  X(133, kRemoteStorageProgress, post, void(unsigned long long, std::string))                            \
  X(135, kGetAppVersions, call, std::string(unsigned long long))                                         \
  X(136, kInstallAppFromLocal, call, std::string(unsigned long long, std::string, std::string))          \
  X(137, kRedownload, call, std::string(unsigned long long))                                             \
  X(138, kUploadPackage, post, void(unsigned long long))                                                 \
  X(139, kInstallLocal, post, void(unsigned long long))                                                  \
  X(140, kCreateUpdateTask, post, void(unsigned long long, int, std::string))                         \
  X(150, kGameServicesAppStart, call, std::shared_future<void>(unsigned long long))                     \
  X(151, kSetUserAchievement, call,                                                                      \
    std::shared_future<int>(std::shared_ptr<chat::SetUserAchievementRequest>))                         \
  X(152, kClearUserAchievement, call,                                                                    \
    std::shared_future<int>(std::shared_ptr<chat::ClearUserAchievementRequest>))

enum RavoMessage : std::int32_t {
#define RAVO_MESSAGE_ENUMERATOR(number, name, kind, signature) name = number,
  RAVO_MESSAGE_TABLE(RAVO_MESSAGE_ENUMERATOR)
#undef RAVO_MESSAGE_ENUMERATOR
};

// "kGetApp" for kGetApp; "" for a number the table does not have. Found by
// argument-dependent lookup, so the bus can name a message in its log lines.
constexpr std::string_view message_name(RavoMessage number) {
  switch (number) {
#define RAVO_MESSAGE_NAME(number, name, kind, signature) \
  case name:                                             \
    return #name;
    RAVO_MESSAGE_TABLE(RAVO_MESSAGE_NAME)
#undef RAVO_MESSAGE_NAME
  }
  return {};
}

namespace Trel {

enum class message_kind { command, call, post, send };

// message_traits<k>::kind and ::signature for every number of the table;
// undefined for any other number, so the typed bus functions reject it.
template <RavoMessage number>
struct message_traits;

#define RAVO_MESSAGE_TRAITS(number, name, kind_, signature_)         \
  template <>                                                        \
  struct message_traits<::name> {                                    \
    static constexpr message_kind kind = message_kind::kind_;        \
    using signature = signature_;                                    \
  };
RAVO_MESSAGE_TABLE(RAVO_MESSAGE_TRAITS)
#undef RAVO_MESSAGE_TRAITS

// Every number of the table, in ascending order (for tests and tools).
inline constexpr RavoMessage all_messages[] = {
#define RAVO_MESSAGE_LIST(number, name, kind, signature) name,
    RAVO_MESSAGE_TABLE(RAVO_MESSAGE_LIST)
#undef RAVO_MESSAGE_LIST
};

}  // namespace Trel
