#include "webapi/object_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/fake_object_store/fake_object_store.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

const std::string kKey = "savedata/4294967296/8589934593/savedata.zip";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

class ObjectStoreTest : public ::testing::Test {
 protected:
  Trel::AliOSSConfig config() const {
    return {store.key_id(), store.secret(), store.endpoint(), store.bucket(), store.token()};
  }
  test_support::temp_folder tmp;
  fake::FakeObjectStore store{tmp.path() / "store"};
};

// The signature is HMAC-SHA1 in Base64: fixed values, and the fake store's own reckoning.
TEST(ObjectStoreSigning, SignaturesAreHmacSha1InBase64) {
  const std::string text = Trel::oss_string_to_sign("PUT", "application/octet-stream", "Mon, 14 Dec 2026 18:00:00 GMT",
                                                    "tok", "b", "savedata/1/2/savedata.zip");
  const struct {
    std::string secret, text, signature;
  } cases[] = {
      {"", text, "MhbeM+oWf4Kc+n2Alk2bTJbN1pw="},
      {"k", text, "AQX/U4tYi+WnJEbscPGutbLrrmk="},
      {std::string(200, 's'), text, "O0/NhOQl7K6ImfSKlmqxqcWtP1Y="},  // a key longer than SHA-1's block
      {"key", "The quick brown fox jumps over the lazy dog", "3nybhbi3iqa8ino29wqQcBydtNk="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trel::oss_sign(c.secret, c.text), c.signature) << c.secret.size();
    EXPECT_EQ(Trel::oss_sign(c.secret, c.text), fake::oss_signature(c.secret, c.text)) << c.secret.size();
  }
  EXPECT_EQ(Trel::oss_string_to_sign("GET", "", "D", "", "b", "k"), "GET\n\n\nD\n/b/k");
  EXPECT_EQ(Trel::oss_string_to_sign("GET", "", "D", "T", "b", "k"), "GET\n\n\nD\nx-oss-security-token:T\n/b/k");
}

TEST_F(ObjectStoreTest, PutThenGetRoundTripsWithProgress) {
  store.serve(kKey);
  const std::string content = random_bytes(3 * 1024 * 1024 + 17);
  std::ofstream(tmp / "up.zip", std::ios::binary) << content;
  Trel::ObjectStore client(config(), true);
  std::uint64_t last_done = 0, last_total = 0;
  auto progress = [&](std::uint64_t done, std::uint64_t total) {
    EXPECT_LE(done, total ? total : done);
    last_done = done, last_total = total;
    return true;
  };
  auto put = client.PutObject(kKey, (tmp / "up.zip").string(), progress);
  ASSERT_TRUE(put.ok) << put.code << " " << put.message;
  EXPECT_EQ(store.object(kKey), content);
  EXPECT_EQ(last_total, content.size());

  last_done = last_total = 0;
  auto get = client.GetObject(kKey, (tmp / "down.zip").string(), progress);
  ASSERT_TRUE(get.ok) << get.code;
  EXPECT_EQ(read_file(tmp / "down.zip"), content);
  EXPECT_EQ(last_done, content.size());
  EXPECT_FALSE(fs::exists(tmp / "down.zip.part"));
  EXPECT_EQ(store.refused_signatures(), 0);
}

TEST_F(ObjectStoreTest, FailuresNeverReplaceTheLocalFileNorStoreHalfAnObject) {
  store.serve(kKey);
  store.put_object(kKey, "old object");
  std::ofstream(tmp / "keep.zip", std::ios::binary) << "good local archive";
  std::ofstream(tmp / "up.zip", std::ios::binary) << random_bytes(100000);
  const auto client_with = [&](auto change) {
    auto c = config();
    change(c);
    return Trel::ObjectStore(c, true);
  };
  struct Case {
    const char* what;
    std::function<void()> script;
    Trel::ObjectStore client;
    const char* code;
  } cases[] = {
      {"wrong secret", [] {}, client_with([](auto& c) { c.accessKeySecret = "nope"; }), "SignatureDoesNotMatch"},
      {"wrong token", [] {}, client_with([](auto& c) { c.securityToken = "other"; }), "InvalidSecurityToken"},
      {"cut download", [&] { store.next("GET", kKey, fake::Reply::cut(random_bytes(1 << 20))); }, Trel::ObjectStore(config(), true),
       "TransferError"},
      {"html error page", [&] { store.next("GET", kKey, fake::Reply::text("<html>busy</html>", 503, "text/html")); },
       Trel::ObjectStore(config(), true), "HttpError503"},
      {"plain http refused", [] {}, Trel::ObjectStore(config(), false), "InvalidEndpoint"},
      {"bucket changing the path", [] {}, client_with([](auto& c) { c.bucketName = "b/../x"; }), "InvalidObjectName"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.script();
    auto get = c.client.GetObject(kKey, (tmp / "keep.zip").string());
    EXPECT_FALSE(get.ok);
    EXPECT_EQ(get.code, c.code);
    EXPECT_EQ(read_file(tmp / "keep.zip"), "good local archive");
    EXPECT_FALSE(fs::exists(tmp / "keep.zip.part"));
  }
  // An upload whose answer is cut leaves the old object.
  store.next("PUT", kKey, fake::Reply::cut("half"));
  EXPECT_FALSE(Trel::ObjectStore(config(), true).PutObject(kKey, (tmp / "up.zip").string()).ok);
  EXPECT_EQ(store.object(kKey), "old object");
}

TEST_F(ObjectStoreTest, MissingObjectReadsTheStoragesError) {
  store.serve(kKey);
  auto get = Trel::ObjectStore(config(), true).GetObject(kKey, (tmp / "x.zip").string());
  EXPECT_FALSE(get.ok);
  EXPECT_EQ(get.http_status, 404);
  EXPECT_EQ(get.code, "NoSuchKey");
  EXPECT_EQ(get.request_id, "FAKE-REQ-1");
  EXPECT_FALSE(fs::exists(tmp / "x.zip"));
  auto put = Trel::ObjectStore(config(), true).PutObject(kKey, (tmp / "missing.zip").string());
  EXPECT_FALSE(put.ok);
  EXPECT_EQ(put.code, "FileError");
}

TEST(ObjectStoreUrl, VirtualHostedForNamesPathStyleForAddresses) {
  Trel::AliOSSConfig c{"id", "s", "oss-cn-hangzhou.aliyuncs.com", "bk", ""};
  EXPECT_EQ(Trel::ObjectStore(c, false).ObjectUrl("a/b"), "https://bk.oss-cn-hangzhou.aliyuncs.com/a/b");
  c.ossEndpoint = "http://127.0.0.1:9000/";
  EXPECT_EQ(Trel::ObjectStore(c, true).ObjectUrl("a/b"), "http://127.0.0.1:9000/bk/a/b");
}

}  // namespace
