#include "webapi/net_visit.h"

#include "foundation/log.h"
#include "foundation/request.h"

#include "platform_fixture.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using fake::Reply;
using webapi_test::PlatformTest;

class NetVisitTest : public PlatformTest {
 protected:
  std::string url(const std::string& path) { return api_->base_url() + path; }
  NetVisit visit_;
};

TEST_F(NetVisitTest, HeadersAndMethodsPerOperation) {
  api_->on("GET", "/h", Reply::json("g"));
  api_->on("POST", "/h", Reply::json("p"));
  api_->on("PUT", "/h", Reply::json("u"));
  api_->on("DELETE", "/h", Reply::json("d"));
  struct row {
    const char* name;
    std::function<std::string()> call;
    const char* reply;
    const char* method;
    const char* target;
    const char* content_type;  // nullptr: no such header
    const char* user_agent;
    const char* body;
  };
  const char* json_post = "application/json;charset=UTF-8";
  const char* form = "application/x-www-form-urlencoded";
  const char* json = "application/json";
  const char* ua = "libcurl-agent/1.0";
  const row rows[] = {
      {"get", [&] { return visit_.get(url("/h"), "a=1&b=2"); }, "g", "GET", "/h?a=1&b=2", nullptr, nullptr, ""},
      {"get, empty query", [&] { return visit_.get(url("/h"), ""); }, "g", "GET", "/h?", nullptr, nullptr, ""},
      {"get, query up to NUL", [&] { return visit_.get(url("/h"), std::string("a=1\0b=2", 7)); }, "g", "GET",
       "/h?a=1", nullptr, nullptr, ""},
      {"get, blank in query", [&] { return visit_.get(url("/h"), "v=1.0 beta"); }, "g", "GET", "/h?v=1.0%20beta",
       nullptr, nullptr, ""},
      {"post json", [&] { return visit_.post(url("/h"), R"({"a":1})"); }, "p", "POST", "/h", json_post, ua,
       R"({"a":1})"},
      {"post array", [&] { return visit_.post(url("/h"), "[1]"); }, "p", "POST", "/h", json_post, ua, "[1]"},
      {"post form", [&] { return visit_.post(url("/h"), "jsondata=%7b%7d"); }, "p", "POST", "/h", form, ua,
       "jsondata=%7b%7d"},
      {"post blank then brace", [&] { return visit_.post(url("/h"), R"( {"a":1})"); }, "p", "POST", "/h", form, ua,
       R"( {"a":1})"},
      {"post empty", [&] { return visit_.post(url("/h"), ""); }, "p", "POST", "/h", form, ua, ""},
      {"put", [&] { return visit_.put(url("/h"), R"({"a":1})"); }, "u", "PUT", "/h", json, ua, R"({"a":1})"},
      {"delete", [&] { return visit_.delete_method(url("/h"), "id=5"); }, "d", "DELETE", "/h?id=5", json, ua, ""},
  };
  for (const auto& r : rows) {
    api_->clear_requests();
    EXPECT_EQ(r.call(), r.reply) << r.name;
    auto seen = only_request();
    EXPECT_EQ(seen.method, r.method) << r.name;
    EXPECT_EQ(seen.target, r.target) << r.name;
    EXPECT_EQ(seen.body, r.body) << r.name;
    if (r.content_type) {
      EXPECT_EQ(seen.header("Content-Type"), r.content_type) << r.name;
    } else {
      EXPECT_FALSE(seen.has_header("Content-Type")) << r.name;
    }
    if (r.user_agent) {
      EXPECT_EQ(seen.header("User-Agent"), r.user_agent) << r.name;
    } else {
      EXPECT_FALSE(seen.has_header("User-Agent")) << r.name;
    }
  }
}

TEST_F(NetVisitTest, BodyIsReturnedWhateverTheStatus) {
  api_->on("GET", "/500", Reply::json(R"({"resultCode":1,"result":{}})", 500));
  Reply redirect = Reply::text("moved body", 302);
  redirect.headers["Location"] = "/elsewhere";
  api_->on("GET", "/302", redirect);
  api_->on("GET", "/elsewhere", Reply::text("target"));
  api_->on("GET", "/nul", Reply::text(std::string("before\0after", 12)));
  EXPECT_EQ(visit_.get(url("/500"), ""), R"({"resultCode":1,"result":{}})");
  EXPECT_EQ(visit_.get(url("/302"), ""), "moved body") << "redirects are not followed";
  EXPECT_EQ(visit_.get(url("/nul"), ""), "before");
  EXPECT_EQ(visit_.get(url("/unscripted"), ""), "not scripted");
}

TEST_F(NetVisitTest, RetriedGetReturnsOnlyTheCleanSecondReply) {
  // The first attempt gets half a reply and a closed connection.
  api_->on("GET", "/r", std::vector<Reply>{Reply::cut(R"({"resultCode":1,"result":"first half and more"})"),
                                           Reply::json(R"({"resultCode":1,"result":"second"})")});
  EXPECT_EQ(visit_.get(url("/r"), ""), R"({"resultCode":1,"result":"second"})");
  EXPECT_EQ(api_->request_count(), 2u);
}

TEST_F(NetVisitTest, AtMostThreeAttempts) {
  api_->on("GET", "/broken", std::vector<Reply>{Reply::cut("{\"a\":1}"), Reply::cut("{\"a\":2}"),
                                                Reply::cut("{\"a\":3}"), Reply::json("too late")});
  EXPECT_EQ(visit_.get(url("/broken"), ""), "") << "nothing of the failed attempts is returned";
  EXPECT_EQ(api_->request_count(), 3u);
}

TEST_F(NetVisitTest, GetIsRetriedAfterATimeOut) {
  api_->on("GET", "/slow", std::vector<Reply>{Reply::stall(), Reply::json("fine")});
  EXPECT_EQ(visit_.get(url("/slow"), ""), "fine");
  EXPECT_EQ(api_->request_count(), 2u);
}

TEST_F(NetVisitTest, PostAndPutThatWentOutAreNotRepeated) {
  api_->on("POST", "/once", std::vector<Reply>{Reply::stall(), Reply::json("second")});
  api_->on("PUT", "/once", std::vector<Reply>{Reply::cut("{\"resultCode\":1}"), Reply::json("second")});
  EXPECT_EQ(visit_.post(url("/once"), R"({"a":1})"), "");
  EXPECT_EQ(visit_.put(url("/once"), R"({"a":1})"), "");
  api_->release_stalled();
  EXPECT_EQ(api_->request_count(), 2u) << "one POST and one PUT, none repeated";
}

TEST_F(NetVisitTest, RefusedConnectionGivesTheEmptyText) {
  fake::RefusingPort refusing;
  std::string dead = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/x";
  EXPECT_EQ(visit_.get(dead, ""), "");
  EXPECT_EQ(visit_.post(dead, "{}"), "");
  EXPECT_EQ(visit_.put(dead, "{}"), "");
  EXPECT_EQ(visit_.delete_method(dead, ""), "");
}

// What the transport wrote to the log while `call` ran.
template <class Call>
std::string LoggedDuring(const std::filesystem::path& file, Call call) {
  std::filesystem::remove(file);
  EXPECT_TRUE(Trel::log::set_file(file));
  call();
  Trel::log::close_file();
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A reply longer than the transport takes into memory is refused after one
// attempt, whether it announces its length or streams without end, and the
// refusal is logged; a reply of exactly the limit is taken whole.
TEST_F(NetVisitTest, RepliesOverTheLimitAreRefused) {
  const std::size_t limit = NetVisit::kMaxReplyBytes;
  // Eight megabytes over TLS take longer than the scaled half-second
  // transfer time-out on a busy machine: the real time-outs here, so that
  // only the limit decides.
  webapi_test::install_settings(api_->base_url(), "http://127.0.0.1:9", api_->ca_file(), {}, 1.0);
  api_->on("GET", "/at", Reply::text(std::string(limit, 'a')));
  api_->on("GET", "/over", Reply::text(std::string(limit + 1, 'o')));

  httplib::Server endless;
  std::atomic<int> streams{0};
  endless.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    ++streams;
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      static const std::string block(1 << 16, 'e');
      return sink.write(block.data(), block.size());
    });
  });
  const int port = endless.bind_to_any_port("127.0.0.1");
  std::thread loop([&] { endless.listen_after_bind(); });

  struct row {
    const char* name;
    std::string url;
    std::size_t returned;
  };
  const row rows[] = {
      {"exactly the limit", url("/at"), limit},
      {"one byte over, announced", url("/over"), 0},
      {"without end, unannounced", "http://127.0.0.1:" + std::to_string(port) + "/endless", 0},
  };
  for (const auto& r : rows) {
    api_->clear_requests();
    std::string reply;
    const std::string logged = LoggedDuring(folder_ / "netvisit.log", [&] { reply = visit_.get(r.url, "q=1"); });
    EXPECT_EQ(reply.size(), r.returned) << r.name;
    const bool refused = r.returned == 0;
    EXPECT_EQ(logged.find("refused: the reply is longer than " + std::to_string(limit) + " bytes") !=
                  std::string::npos,
              refused)
        << r.name << "\n"
        << logged;
    if (r.url.starts_with(api_->base_url())) EXPECT_EQ(api_->request_count(), 1u) << r.name << ": asked for once";
  }
  EXPECT_EQ(streams.load(), 1) << "the endless reply was asked for once";
  while (!endless.is_running()) std::this_thread::yield();
  endless.stop();
  loop.join();
}

// A request that fails leaves one line in the log, after its last attempt:
// how many attempts it took and why the last one failed; never the query, the
// body or user information of the address.
TEST_F(NetVisitTest, AFailedRequestIsOneLineWithoutSecrets) {
  fake::RefusingPort refusing;
  const std::string dead = "http://user:SECRET-PASSWORD@127.0.0.1:" + std::to_string(refusing.port()) + "/x";
  const std::string shown = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/x";
  api_->on("POST", "/slow", Reply::stall());
  struct row {
    const char* name;
    std::function<std::string()> call;
    std::string line;  // what the one line says after the component's name
  };
  const row rows[] = {
      {"refused GET", [&] { return visit_.get(dead, "token=SECRET-TOKEN"); },
       "GET " + shown + " failed after 3 attempts: Failed to connect to 127.0.0.1 port"},
      {"refused DELETE", [&] { return visit_.delete_method(dead + "?sign=SECRET-SIGN", "token=SECRET-TOKEN"); },
       "DELETE " + shown + " failed after 3 attempts: Failed to connect"},
      {"refused POST, nothing went out", [&] { return visit_.post(dead, R"({"token":"SECRET-TOKEN"})"); },
       "POST " + shown + " failed after 3 attempts: Failed to connect"},
      {"stalled POST", [&] { return visit_.post(url("/slow#SECRET-FRAGMENT"), R"({"token":"SECRET-TOKEN"})"); },
       "POST " + url("/slow") + " failed after 1 attempt: Operation timed out"},
  };
  for (const auto& r : rows) {
    std::string reply = "unset";
    const std::string logged = LoggedDuring(folder_ / "netvisit.log", [&] { reply = r.call(); });
    EXPECT_EQ(reply, "") << r.name;
    std::vector<std::string> lines;
    std::istringstream in(logged);
    for (std::string line; std::getline(in, line);)
      if (line.find("netvisit:") != std::string::npos) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u) << r.name << "\n" << logged;
    EXPECT_NE(lines[0].find("netvisit: " + r.line), std::string::npos) << r.name << "\n" << lines[0];
    EXPECT_EQ(logged.find("SECRET"), std::string::npos) << r.name << "\n" << logged;
  }
  api_->release_stalled();
}

TEST_F(NetVisitTest, CertificatesAreVerified) {
  api_->on("GET", "/ok", Reply::json("trusted"));
  EXPECT_EQ(visit_.get(url("/ok"), ""), "trusted");

  // A CA nobody trusts.
  fake::Options untrusted;
  untrusted.folder = folder_ / "untrusted";
  fake::FakePlatform other(untrusted);
  other.on("GET", "/ok", Reply::json("should not be read"));
  EXPECT_EQ(visit_.get(other.base_url() + "/ok", ""), "");

  // Our CA, but a certificate for another host name.
  fake::Options wrong_host;
  wrong_host.folder = folder_ / "wronghost";
  wrong_host.dns_names = {"other.invalid"};
  wrong_host.ip_addresses = {};
  fake::FakePlatform misnamed(wrong_host);
  misnamed.on("GET", "/ok", Reply::json("should not be read"));
  webapi_test::install_settings(api_->base_url(), "http://127.0.0.1:9", misnamed.ca_file());
  EXPECT_EQ(visit_.get("https://localhost:" + std::to_string(misnamed.port()) + "/ok", ""), "");
  EXPECT_EQ(visit_.get("https://127.0.0.1:" + std::to_string(misnamed.port()) + "/ok", ""), "");
  EXPECT_EQ(other.request_count() + misnamed.request_count(), 0u) << "no request went past the handshake";
}

// Both HTTP clients of the system (this transport and the foundation's POST
// and download helpers) follow one policy: the deployment's CA bundle, and
// nothing but http and https.
TEST_F(NetVisitTest, BothClientsTrustTheCaBundle) {
  api_->on("POST", "/push", Reply::json("pushed"));
  EXPECT_EQ(Trel::request::post(url("/push"), "{}"), "pushed");
  EXPECT_EQ(visit_.post(url("/push"), "{}"), "pushed");
  fake::Options untrusted;
  untrusted.folder = folder_ / "untrusted";
  fake::FakePlatform other(untrusted);
  other.on("POST", "/push", Reply::json("should not be read"));
  EXPECT_EQ(Trel::request::post(other.base_url() + "/push", "{}"), "");
  EXPECT_EQ(other.request_count(), 0u);
}

TEST_F(NetVisitTest, OnlyHttpAndHttpsAreSpoken) {
  std::ofstream(folder_ / "local.txt") << "a local file";
  const std::string local = "file://" + (folder_ / "local.txt").string();
  for (const std::string& address : {local, std::string("ftp://127.0.0.1:9/x"), std::string("dict://127.0.0.1:9/x"),
                                     std::string("gopher://127.0.0.1:9/x"), std::string("smb://127.0.0.1:9/x")}) {
    EXPECT_EQ(visit_.get(address, ""), "") << address;
    EXPECT_EQ(visit_.post(address, "{}"), "") << address;
    const auto r = Trel::request::post_for_reply(address, "{}");
    EXPECT_FALSE(r.reached) << address;
    EXPECT_EQ(r.body, "") << address;
    EXPECT_EQ(Trel::download_file(address, (folder_ / "downloads").string()), "") << address;
  }
}

}  // namespace
