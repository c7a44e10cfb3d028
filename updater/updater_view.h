#pragma once
// What the Updater shows, apart from its logic: the version being fetched,
// the progress, and the question asked when the user wants to close.

#include <memory>
#include <string>

namespace updater {

// The texts the user sees.
inline constexpr char kTitle[] = "Ravo";
inline constexpr char kDownloadingLabel[] = "正在下载版本：";
inline constexpr char kCloseQuestion[] = "是否关闭当前更新？";
inline constexpr char kCloseCaption[] = "Ravo游戏";

class IUpdaterView {
 public:
  virtual ~IUpdaterView() = default;
  // "v" + the new version.
  virtual void SetVersion(const std::string& text) = 0;
  // 0-100 and its "%02d%%" text ("07%").
  virtual void SetPercent(int percent, const std::string& text) = 0;
  // Yes (true) or No to the close question.
  virtual bool ConfirmClose(const std::string& question, const std::string& caption) = 0;
  // The Updater is ending.
  virtual void Close() = 0;
};

// Progress on standard error, a line per change; the close question asked
// on the terminal (/dev/tty), answered Yes when there is none.
std::unique_ptr<IUpdaterView> MakeTerminalView();
// Shows nothing; the close question is answered Yes.
std::unique_ptr<IUpdaterView> MakeSilentView();

}  // namespace updater
