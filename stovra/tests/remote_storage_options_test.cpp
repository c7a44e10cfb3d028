/*
 * Checks Parse against a table of argument lists and then the fields of the first accepted one,
 * and checks DecodeTargetPath against encoded paths and the folders they should become.
 */
#include "stovra/remote_storage_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::optional<RemoteStorageOptions> parse(std::vector<const char*> args) {
  // Parse skips argv[0], so each list gets a program name in front.
  args.insert(args.begin(), "Stovra");
  return RemoteStorageOptions::Parse(static_cast<int>(args.size()), args.data());
}

TEST(RemoteStorageOptions, CommandLineTable) {
  // 4294967296 is 2^32 and the ravoId 8589934593 is 2^33+1, so the field checks at the end show
  // neither id is cut to 32 bits.
  const char* appId = "--appId=4294967296";
  struct Case {
    const char* what;
    std::vector<const char*> args;
    bool ok;
  } cases[] = {
      {"all, with =", {appId, "--ravoId=8589934593", "--token=t", "--targetPath=%2Fs", "--targetType=1"}, true},
      {"values as next arguments", {"--appId", "5", "--ravoId", "6", "--token", "t", "--targetPath", "p", "--targetType", "2"}, true},
      {"optional ones given", {appId, "--ravoId=1", "--token=t", "--targetPath=p", "--targetType=1", "--fileModifyTime=5", "--uploader=u"}, true},
      {"unambiguous prefix", {"--app=7", "--ravoId=1", "--token=t", "--targetPath=p", "--targetT=1"}, true},
      {"targetType missing", {appId, "--ravoId=1", "--token=t", "--targetPath=p"}, false},
      {"wrong letter case", {"--appid=7", "--ravoId=1", "--token=t", "--targetPath=p", "--targetType=1"}, false},
      {"ambiguous prefix", {appId, "--ravoId=1", "--t=t", "--targetPath=p", "--targetType=1"}, false},
      {"given twice", {appId, appId, "--ravoId=1", "--token=t", "--targetPath=p", "--targetType=1"}, false},
      {"not a number", {"--appId=x", "--ravoId=1", "--token=t", "--targetPath=p", "--targetType=1"}, false},
      {"negative id", {"--appId=-1", "--ravoId=1", "--token=t", "--targetPath=p", "--targetType=1"}, false},
      {"unknown option", {appId, "--ravoId=1", "--token=t", "--targetPath=p", "--targetType=1", "--evil=1"}, false},
  };
  // "--t=t" is ambiguous because token, targetPath and targetType all begin with "t", while
  // "--targetT" matches only targetType.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse(c.args).has_value(), c.ok);
  }
  auto full = parse(cases[0].args);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->appId, 4294967296ULL);
  EXPECT_EQ(full->ravoId, 8589934593ULL);
  EXPECT_EQ(full->token, "t");
  EXPECT_EQ(full->targetType, 1);
}

TEST(RemoteStorageOptions, TargetPathDecoding) {
  // The last two cases give one and two trailing slashes; doubled ones merge before the trailing
  // one is stripped, so both give the same folder.
  const std::pair<const char*, const char*> cases[] = {
      {"%2Fhome%2Fu%2FSave+Data", "/home/u/Save Data"},
      {"%5Chome%5Cu%5CSave+Data", "/home/u/Save Data"},
      {"%2Fhome%2Fu%2F.%2Fa%2Fb%2F..%2Fsave", "/home/u/a/save"},
      {"%2Fhome%2Fu%2Fsave%2F", "/home/u/save"},
      {"%2Fhome%2Fu%2Fsave%2F%2F", "/home/u/save"},
  };
  for (const auto& [encoded, decoded] : cases) EXPECT_EQ(DecodeTargetPath(encoded), decoded) << encoded;
}

}  // namespace
