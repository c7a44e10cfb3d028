/*
 * Two views for running without a window. TerminalView prints each version and progress change as
 * a line on standard error and asks the close question on /dev/tty. SilentView shows nothing and
 * always agrees to close.
 */
#include "updater/updater_view.h"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iostream>

namespace updater {

namespace {

class TerminalView final : public IUpdaterView {
 public:
  void SetVersion(const std::string& text) override {
    version_ = text;
    fmt::print(stderr, "{}: {}{}\n", kTitle, kDownloadingLabel, version_);
  }
  void SetPercent(int percent, const std::string& text) override {
    // A repeated percent is dropped, so the 500 ms timer prints a line only when the figure
    // changes. last_ starts at -1, so the first 0 is printed.
    if (percent == last_) return;
    last_ = percent;
    fmt::print(stderr, "{}: {}{} {}\n", kTitle, kDownloadingLabel, version_, text);
  }
  bool ConfirmClose(const std::string& question, const std::string& caption) override {
    std::ofstream out("/dev/tty");
    std::ifstream in("/dev/tty");
    // With no terminal to ask, the close is accepted.
    if (!out || !in) return true;
    out << caption << ": " << question << " [y/n] " << std::flush;
    std::string answer;
    std::getline(in, answer);
    // An empty line, or an answer starting with y or Y, counts as Yes; anything else is No.
    return answer.empty() || answer[0] == 'y' || answer[0] == 'Y';
  }
  void Close() override { std::fflush(stderr); }

 private:
  std::string version_;
  int last_ = -1;
};

class SilentView final : public IUpdaterView {
 public:
  void SetVersion(const std::string&) override {}
  void SetPercent(int, const std::string&) override {}
  bool ConfirmClose(const std::string&, const std::string&) override { return true; }
  void Close() override {}
};

}  // namespace

std::unique_ptr<IUpdaterView> MakeTerminalView() { return std::make_unique<TerminalView>(); }
std::unique_ptr<IUpdaterView> MakeSilentView() { return std::make_unique<SilentView>(); }

}  // namespace updater
