// The shared login record: two owner-only files, each a whole record of one
// log-in, replaced as a whole or not at all.
#include "account/shared_login_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

class SharedLoginRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer of a
    // std::string.
    std::string tmpl = (fs::temp_directory_path() / "login_record.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    folder_ = tmpl;
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Both files, read as another program reads them.
  std::vector<std::optional<login_record::values>> ReadBoth() const {
    std::vector<std::optional<login_record::values>> out;
    // Goes through login_record::read, the same route another program takes.
    for (const char* name : login_record::kSegmentNames) out.push_back(login_record::read(folder_ / name));
    return out;
  }

  fs::path folder_;
};

// The ravoId is above 2^32, to check that the full 64-bit value survives the file. "password" is
// empty and "token" equals "user_id", as the layout lays down.
const login_record::values kFirst{"first@example.com", "id%2f1", "", "id%2f1", "Nick One", 4294967301ULL};
const login_record::values kSecond{"second", "id%2f2", "", "id%2f2", "Nick Two", 77};

TEST_F(SharedLoginRecordTest, BothFilesHoldTheWholeRecordForTheOwnerOnly) {
  SharedLoginRecord record(folder_);
  ASSERT_TRUE(record.Write(kFirst));
  for (const auto& read : ReadBoth()) {
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, kFirst);
  }
  for (const char* name : login_record::kSegmentNames) {
    struct stat st {};
    ASSERT_EQ(::stat((folder_ / name).c_str(), &st), 0);
    // Only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    EXPECT_EQ(st.st_size, static_cast<off_t>(login_record::kSegmentSize));
  }

  // Another user replaces every object.
  ASSERT_TRUE(record.Write(kSecond));
  for (const auto& read : ReadBoth()) EXPECT_EQ(read, kSecond);
}

TEST_F(SharedLoginRecordTest, TextsThatDoNotFitLeaveTheWholeOldRecord) {
  SharedLoginRecord record(folder_);
  ASSERT_TRUE(record.Write(kFirst));
  bool someFit = false, someDoNot = false;
  // The lengths run from empty to far beyond kSegmentSize, with the login name half the nick's
  // length, so some writes fit and some do not; both outcomes are required at the end.
  for (std::size_t length : {0, 40, 100, 200, 300, 400, 600, 1000, 100000}) {
    SCOPED_TRACE(length);
    login_record::values next = kSecond;
    next.nick = std::string(length, 'n');
    next.loginName = std::string(length / 2, 'l');
    const bool written = record.Write(next);
    (written ? someFit : someDoNot) = true;
    for (const auto& read : ReadBoth()) {
      ASSERT_TRUE(read.has_value());
      // A write that does not fit must leave the earlier record whole in both files, not a mix of
      // the two.
      EXPECT_TRUE(*read == (written ? next : kFirst));
    }
    if (written) {
      // Restores kFirst, so each later length that fails is checked against kFirst again.
      ASSERT_TRUE(record.Write(kFirst));
    }
  }
  EXPECT_TRUE(someFit);
  EXPECT_TRUE(someDoNot);
  // Nothing half-written stays behind.
  for (const auto& entry : fs::directory_iterator(folder_)) {
    // Every ".writing" scratch file was removed, even after the failed writes.
    EXPECT_EQ(entry.path().extension(), "") << entry.path();
  }
}

TEST_F(SharedLoginRecordTest, AReaderKeepsTheRecordItOpenedAndANewOpenSeesTheNewOne) {
  SharedLoginRecord record(folder_);
  ASSERT_TRUE(record.Write(kFirst));
  const fs::path file = folder_ / login_record::kSegmentNames[0];
  // Opened before the second write. The rename replaces the name, not the mapping this reader
  // already holds.
  login_record::segment opened(boost::interprocess::open_read_only, file.c_str());
  ASSERT_TRUE(record.Write(kSecond));
  auto* nick = opened.get_segment_manager()->find_no_lock<login_record::text>(login_record::kNick).first;
  ASSERT_NE(nick, nullptr);
  EXPECT_EQ(std::string(nick->data(), nick->size()), kFirst.nick);
  EXPECT_EQ(login_record::read(file), kSecond);
}

TEST_F(SharedLoginRecordTest, WritersOnSeveralThreadsLeaveOneWholeRecord) {
  SharedLoginRecord record(folder_);
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      // The results are ignored. Each Write covers both files under the mutex, so each file must
      // end with one of the two whole records.
      for (int n = 0; n < 20; ++n) record.Write(i % 2 ? kFirst : kSecond);
    });
  }
  for (auto& t : writers) t.join();
  for (const auto& read : ReadBoth()) {
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(*read == kFirst || *read == kSecond);
  }
}

TEST_F(SharedLoginRecordTest, LeftoversAndUnusableFolders) {
  // A crash left a half-written file: the next writer removes it.
  const fs::path leftover = folder_ / (std::string(login_record::kSegmentNames[1]) + ".writing");
  // Written before the writer is made, because the constructor is what removes it.
  std::ofstream(leftover) << "half";
  SharedLoginRecord record(folder_);
  EXPECT_FALSE(fs::exists(leftover));
  ASSERT_TRUE(record.Write(kFirst));

  // Not a record: readers get nothing, not a crash.
  std::ofstream(folder_ / "junk") << std::string(2048, 'x');
  EXPECT_FALSE(login_record::read(folder_ / "junk").has_value());
  std::ofstream(folder_ / "empty");
  // The right size but a zero first word, like a file another process is still creating; read
  // refuses it by its mark instead of waiting for it.
  std::ofstream(folder_ / "creating") << std::string(login_record::kSegmentSize, '\0');
  EXPECT_FALSE(login_record::read(folder_ / "creating").has_value());
  EXPECT_FALSE(login_record::read(folder_ / "empty").has_value());
  EXPECT_FALSE(login_record::read(folder_ / "missing").has_value());

  // The folder does not exist, so creating the scratch file fails and Write returns false.
  SharedLoginRecord nowhere(folder_ / "missing" / "folder");
  EXPECT_FALSE(nowhere.Write(kFirst));
}

}  // namespace
