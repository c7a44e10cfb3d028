// The update step's look at a repair on its own: fetched pieces wait while
// the game runs, go into the game once it does not, and a refused or failed
// write ends the repair.

#include "download/fake_kit.h"
#include "download/update_tasks.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using download::UpdateKeep;
using download::UpdateNext;

// Each test gets a fresh FakeKit holding a three-piece torrent and a started re-check task with
// pieces 0 and 2 missing. The task sits in taskDownloadWaitReplace, the state StepRepair expects
// after the pieces are fetched.
class UpdateStepTest : public testing::Test {
 protected:
  void SetUp() override {
    kit = std::make_shared<bt::FakeKit>();
    // install_kit hands back the kit it replaces; TearDown puts that one back so later tests see
    // the kit they had before.
    previous = bt::install_kit(kit);
    kit->AddTorrent("/t/game.torrent", {.name = "game", .totalSize = 3, .pieceCount = 3, .files = {{"game/a", 3}}});
    task.type = kTaskRecheck;
    task.installToFolder = "/install/";
    task.missingPieces = {0, 2};
    task.sourcePath = "/t/game.torrent";
    ASSERT_TRUE(task.Start("/update", "/s/1.status", nullptr));
    // Set after Start, so each test begins at the waiting step whatever status Start leaves.
    task.status = taskDownloadWaitReplace;
  }
  void TearDown() override {
    task.Release(0);
    bt::install_kit(previous);
  }
  // The fake downloader behind the task's handle: tests set its replace answers here and read
  // which pieces were written.
  bt::FakeKit::Downloader& Kit() { return kit->At(task.GetHandle()); }

  std::shared_ptr<bt::FakeKit> kit;
  std::shared_ptr<bt::Kit> previous;
  DownloadTaskInfo task;
};

TEST_F(UpdateStepTest, PiecesWaitWhileTheGameRunsThenGoIntoIt) {
  // The second argument says whether the game runs: while it runs the step keeps the task
  // (kLeave), leaves the status alone and writes nothing; once it stops, pieces {0, 2} are handed
  // to the kit.
  auto outcome = download::StepRepair(task, true);
  EXPECT_EQ(outcome.keep, UpdateKeep::kLeave);
  EXPECT_EQ(task.status, taskDownloadWaitReplace);
  EXPECT_TRUE(Kit().replacedPieces.empty());

  outcome = download::StepRepair(task, false);
  EXPECT_EQ(outcome.keep, UpdateKeep::kLeave);
  EXPECT_EQ(task.status, taskInReplacePiecesProcess);
  EXPECT_EQ(Kit().replacedPieces, (std::vector<int>{0, 2}));

  Kit().replaceResult = bt::ReplaceResult::Done;
  outcome = download::StepRepair(task, false);
  EXPECT_EQ(outcome.keep, UpdateKeep::kDrop);
  EXPECT_EQ(outcome.next, UpdateNext::kRepaired);
  EXPECT_EQ(task.status, taskDownloadReplaced);
}

TEST_F(UpdateStepTest, ARefusedOrFailedWriteEndsTheRepair) {
  // The kit refuses the write, so the task is dropped as kRepairFailed and comes out stopped.
  Kit().acceptReplace = false;
  auto outcome = download::StepRepair(task, false);
  EXPECT_EQ(outcome.keep, UpdateKeep::kDrop);
  EXPECT_EQ(outcome.next, UpdateNext::kRepairFailed);
  EXPECT_FALSE(task.IsStarted());
}

TEST_F(UpdateStepTest, AWriteToDoAgainWaitsForTheGameToEnd) {
  // With the game stopped the first step starts the write; a ReplaceAgain answer while the game
  // runs then sends the task back to waiting, kept as kTend.
  ASSERT_EQ(download::StepRepair(task, false).keep, UpdateKeep::kLeave);
  Kit().replaceResult = bt::ReplaceResult::ReplaceAgain;
  const auto outcome = download::StepRepair(task, true);
  EXPECT_EQ(outcome.keep, UpdateKeep::kTend);
  EXPECT_EQ(outcome.next, UpdateNext::kNone);
  EXPECT_EQ(task.status, taskDownloadWaitReplace);
}

}  // namespace
