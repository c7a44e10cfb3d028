/*
 * Tests the fake platform's signing helpers and its HTTP serving. The first two tests check the
 * MD5 and DES-CBC primitives and the sign built from them against fixed answers, then the query,
 * envelope and form checks with one fixed key set. The third runs a plain-HTTP fake on a temporary
 * folder. It scripts a reply sequence, serves a file whole and by byte range, and reads back the
 * recorded requests.
 */
#include "tests/fake_platform/fake_platform.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>

namespace {

fake::SigningKeys keys() {
  fake::SigningKeys k;
  k.cipher_key = "Tk3y-Des";
  k.cipher_iv = "1v-T3st!";
  k.system_token = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c";
  return k;
}

// Vectors of the openssl command line (des-cbc, key "Tk3y-Des", IV "1v-T3st!").
TEST(SignatureCheck, PrimitivesMatchKnownAnswers) {
  EXPECT_EQ(fake::md5_hex("abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(fake::des_cbc_hex("", keys()), "F101D4E51B25ABB4");
  EXPECT_EQ(fake::des_cbc_hex("abcdefgh", keys()), "0A0E98A8BA920173B9355850E528C27B");
  EXPECT_EQ(fake::expected_sign("ABC", keys()),
            "377E1674687D2CD64748CBB59A88937DBABF41D2EECDA75FEDABD1EFACCB0FF0F893A630C5EFC74A");
}

TEST(SignatureCheck, QueriesEnvelopesAndForms) {
  auto k = keys();
  std::string q = "IsDLC=1&ravoId=0&token=&platform=2";
  std::string signed_q = q + "&sign=" + fake::expected_sign(q, k);
  EXPECT_TRUE(fake::check_user_query(signed_q, k, 0, ""));
  // The query carries ravoId=0, so expecting 5 must fail even with a good sign.
  EXPECT_FALSE(fake::check_user_query(signed_q, k, 5, ""));
  // The sign was made over IsDLC=1, so changing the value to IsDLC=2 breaks the match.
  EXPECT_FALSE(fake::check_user_query("IsDLC=2&ravoId=0&token=&platform=2&sign=" + fake::expected_sign(q, k), k, 0, ""));
  EXPECT_FALSE(fake::check_system_query(signed_q, k)) << "no system token";

  std::string data = R"({"a":{"ravoId":9}})";
  std::string envelope = R"({"data":)" + data + R"(,"ravoId":7,"token":"t","sign":")" + fake::expected_sign(data, k) +
                         R"(","platform":2})";
  EXPECT_EQ(fake::envelope_data(envelope), data);
  EXPECT_TRUE(fake::check_user_envelope(envelope, k, 7, "t"));
  // The envelope carries token "t", so expecting "other" must fail.
  EXPECT_FALSE(fake::check_user_envelope(envelope, k, 7, "other"));

  std::string e = "%7b%7d";
  // checkdata is DES-CBC of the MD5 hex of jsondata as sent, still percent-encoded.
  EXPECT_TRUE(fake::check_checked_form("jsondata=" + e + "&checkdata=" + fake::des_cbc_hex(fake::md5_hex(e), k), k));
  EXPECT_FALSE(fake::check_checked_form("jsondata=" + e + "&checkdata=00", k));
}

TEST(FakePlatformTest, ScriptsRecordsAndServesRanges) {
  test_support::temp_folder temp;
  const auto folder = temp.path();
  fake::Options o;
  o.https = false;
  o.folder = folder;
  fake::FakePlatform files(o);
  {
    std::ofstream out(files.files_folder() / "pkg.torrent", std::ios::binary);
    // Byte i holds i % 251, so offset 10 holds 10, which the range check below reads.
    for (int i = 0; i < 1000; ++i) out.put(static_cast<char>(i % 251));
  }
  files.on("GET", "/seq", std::vector<fake::Reply>{fake::Reply::json("1"), fake::Reply::json("2")});
  httplib::Client client("127.0.0.1", files.port());
  EXPECT_EQ(client.Get("/seq")->body, "1");
  EXPECT_EQ(client.Get("/seq")->body, "2");
  EXPECT_EQ(client.Get("/seq")->body, "2") << "the last reply repeats";

  auto part = client.Get("/pkg.torrent", {{"Range", "bytes=10-19"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  ASSERT_EQ(part->body.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(part->body[0]), 10);
  EXPECT_EQ(client.Get("/pkg.torrent")->body.size(), 1000u);
  EXPECT_EQ(client.Get("/../secret")->status, 404);

  auto seen = files.requests();
  ASSERT_GE(seen.size(), 6u);  // the climbing path may be refused before it is recorded
  // Requests 0 to 2 are the three /seq calls, so index 3 is the range request; it is looked up as
  // "range" though sent as "Range".
  EXPECT_EQ(seen[3].header("range"), "bytes=10-19");
}

}  // namespace
