// Large app records end to end: the platform answers a game's record with a
// reply of nearly 8 MiB (the most the client reads), the user asks for the
// game's download ("/task") and drops it ("/deltask"), five games one after
// another, for each of three shapes of record (one long text, millions of
// short values, a million members). The built Ravo's resident memory comes
// back near where it was before, and its peak stays within a few times the
// reply. The figures are printed for the record.

#include "tests/e2e_library/library_fixture.h"

#include <fmt/format.h>

#include <iostream>

namespace {

using namespace library_e2e;
namespace fs = std::filesystem;

constexpr std::size_t kReplyBytes = (8u << 20) - 4096;  // under the client's limit with the envelope
constexpr std::size_t kMiB = 1u << 20;
constexpr int kRounds = 5;

// Under the address sanitizer freed memory is held back on purpose.
#ifdef RAVO_ADDRESS_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A figure of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"); 0 when missing.
std::size_t StatusBytes(int pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(name + ":", 0) == 0) return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10) * 1024;
  return 0;
}

class LargeAppRecord : public LibraryEndToEnd {
 protected:
  void SetUp() override {
    LibraryEndToEnd::SetUp();
    platform_->on("GET", "/Box/mygame", fake::Reply::json(R"({"resultCode":1,"result":[]})"));
    platform_->on("POST", "/Box/mygame", fake::Reply::json(R"({"resultCode":1,"result":null})"));
    platform_->on("GET", "/Box/MyActiveGames", fake::Reply::json(R"({"resultCode":1,"result":[]})"));
  }

  // A game whose record carries `extra` members (",\"k\":..." or "").
  void Game(std::uint64_t id, const std::string& extra) {
    Serve(id, GameObject(id, "Big", "Big" + std::to_string(id), extra));
  }

  // One download asked for and dropped.
  void Round(std::uint64_t id, const fs::path& library) {
    PostWhenUp("/task", fmt::format(R"({{"appId":{},"libraryFolder":"{}","version":""}})", id, library.string()));
    Post("/deltask", fmt::format(R"({{"appId":{}}})", id));
  }
};

// The padding of a record of kReplyBytes: what the members hold.
struct Shape {
  const char* name;
  std::string (*padding)(std::size_t bytes);
};

TEST_F(LargeAppRecord, ResidentMemoryComesBackAfterLargeRecords) {
  const Shape shapes[] = {
      {"one long text the client does not read",
       [](std::size_t bytes) { return R"(,"description":")" + std::string(bytes, 'd') + "\""; }},
      {"many short values",
       [](std::size_t bytes) {
         std::string list = R"(,"screens":[0)";
         while (list.size() + 2 < bytes) list += ",0";
         return list + "]";
       }},
      {"many members",
       [](std::size_t bytes) {
         std::string members;
         for (std::size_t i = 0; members.size() + 32 < bytes; ++i) members += fmt::format(R"(,"m{}":{})", i, i);
         return members;
       }},
  };
  const std::size_t base = GameObject(1, "Big", "Big1").size() + 40;

  ASSERT_TRUE(StartAndWait()) << Output();
  testing_fakes::fake_ui ui;
  Listen(ui);
  ASSERT_TRUE(Login()) << Output();
  const int pid = runs_.back().first;
  const fs::path library = root_ / "library";
  fs::create_directories(library);
  Post("/applibs", R"({"path":")" + library.string() + R"("})");

  std::uint64_t id = 1000500;
  // A round with a record of ordinary size first: the task engine's own memory.
  Game(id, "");
  Round(id++, library);
  const std::size_t before = StatusBytes(pid, "VmRSS");
  ASSERT_GT(before, 0u);
  for (const Shape& shape : shapes) {
    const std::string padding = shape.padding(kReplyBytes - base);
    // The peak of this shape alone (the kernel starts the count again).
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    for (int round = 0; round < kRounds; ++round, ++id) {
      Game(id, padding);
      Round(id, library);
      EXPECT_GE(Asked(id), 1) << shape.name;
    }
    const std::size_t kept = StatusBytes(pid, "VmRSS"), peak = StatusBytes(pid, "VmHWM");
    std::cout << fmt::format("[ figures ] {}: resident {} MiB before, {} MiB after {} rounds, peak {} MiB\n",
                             shape.name, before / kMiB, kept / kMiB, kRounds, peak / kMiB);
    if (kSanitized) continue;
    // Generous bounds: a whole document of the short values took 150 MiB
    // above the start, and freed replies stayed resident.
    EXPECT_LT(kept, before + 2 * kReplyBytes) << shape.name;
    EXPECT_LT(peak, before + 4 * kReplyBytes) << shape.name;
  }
  EXPECT_EQ(::kill(pid, 0), 0) << "the client survived" << Output();
}

}  // namespace
