/*
 * Tests the upload and download helpers against servers on loopback. FileTransferTest starts a
 * fake platform over plain HTTP in a temporary folder and installs deployment settings with
 * DocumentServiceUrl pointing at it and a TimeScale of 0.05. RawServer accepts a single
 * connection, stores the raw request bytes and answers with a fixed JSON reply, so the upload test
 * can check the multipart body in the order it was sent. The download test runs failing replies
 * against an existing file and expects the file replaced only by the good body.
 */
#include "webapi/file_transfer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "foundation/deployment.h"
#include "tests/fake_platform/fake_platform.h"
#include "tests/support/folder_snapshot.h"
#include "tests/support/temp_folder.h"

namespace {

using fake::Reply;
using test_support::read_file;
using test_support::write_file;

class FileTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Options o;
    o.https = false;
    o.folder = tmp_ / "srv";
    server_ = std::make_unique<fake::FakePlatform>(o);
    // The settings are installed after the server starts, because its base URL is known only then.
    Trel::deployment::install(Trel::deployment::from_json(
        fmt::format(R"({{"DocumentServiceUrl":"{}/","TimeScale":0.05}})", server_->base_url())));
  }
  test_support::temp_folder tmp_;
  std::unique_ptr<fake::FakePlatform> server_;
};

// One raw HTTP exchange on loopback: the multipart body exactly as sent (the
// fake platform's server parses forms and loses their order).
class RawServer {
 public:
  RawServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    // The zero port in the bind address lets the system choose a free port, which getsockname
    // reads back.
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[65536];
      std::size_t want = std::string::npos;
      // Reads until the headers and the declared body have arrived, or until the peer closes. want
      // stays npos until the header end and a Content-Length before it have both been seen.
      while (want == std::string::npos || request_.size() < want) {
        const ssize_t r = ::read(c, buf, sizeof buf);
        if (r <= 0) break;
        request_.append(buf, static_cast<std::size_t>(r));
        const auto head = request_.find("\r\n\r\n");
        const auto cl = request_.find("Content-Length: ");
        // want is the header end, plus 4 for the blank line, plus the declared length. stoul stops
        // at the CR after the digits.
        if (head != std::string::npos && cl != std::string::npos && cl < head)
          want = head + 4 + std::stoul(request_.substr(cl + 16));
      }
      // Content-Length 12 matches the 12 bytes of {"Code":"1"}.
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\n{\"Code\":\"1\"}";
      ::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  // Shutting down the listening socket makes an accept that is still blocked return, so the join
  // does not hang when no client connected.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string request() {
    // Joins so that request_ is complete, then puts a finished thread in its place so the
    // destructor still has a thread to join.
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST_F(FileTransferTest, UploadSendsTheFormPartsInOrder) {
  RawServer raw;
  Trel::deployment::install(Trel::deployment::from_json(
      fmt::format(R"({{"DocumentServiceUrl":"http://127.0.0.1:{}","TimeScale":0.05}})", raw.port())));
  write_file(tmp_ / "1024.zip", std::string(200000, 'z'));
  float last = -1;
  const std::string reply = CurlUploadFile((tmp_ / "1024.zip").string(),
                                           {{"Userid", "u%2B1"}, {"Gameid", "1024"}, {"fileMd5", "abc"}},
                                           [&](float f) { last = f; });
  EXPECT_EQ(reply, R"({"Code":"1"})");
  // The progress callback's last value is 1.0 once the upload ends.
  EXPECT_FLOAT_EQ(last, 1.0f);
  struct { std::string body; } seen{raw.request()};
  EXPECT_NE(seen.body.find("POST /upload.aspx "), std::string::npos);
  // The request must carry no Expect header starting with 100, since the raw server sends no
  // interim reply.
  EXPECT_EQ(seen.body.find("Expect: 100"), std::string::npos);
  std::size_t at = 0;
  for (const char* name : {"file", "filename", "Userid", "Gameid", "fileMd5", "submit"}) {
    const auto found = seen.body.find(fmt::format("name=\"{}\"", name), at);
    ASSERT_NE(found, std::string::npos) << name;
    // Each search starts at the previous match, so the part names must appear in this order.
    at = found;
  }
  EXPECT_NE(seen.body.find("\r\n\r\n1024.zip\r\n"), std::string::npos);
  EXPECT_NE(seen.body.find("\r\n\r\nSubmit\r\n"), std::string::npos);
  EXPECT_NE(seen.body.find(std::string(200000, 'z')), std::string::npos);
  // A missing local file gives an empty reply.
  EXPECT_EQ(CurlUploadFile((tmp_ / "missing.zip").string(), {}, {}), "");
}

TEST_F(FileTransferTest, DownloadReplacesTheFileOnlyWithAWholeGoodBody) {
  write_file(tmp_ / "out.zip", "previous");
  struct Case {
    const char* what;
    Reply reply;
    bool ok;
  } cases[] = {
      {"html error page", Reply::text("<html>404</html>", 404, "text/html"), false},
      {"cut transfer", Reply::cut(std::string(1 << 20, 'c')), false},
      {"stalled server", Reply::stall(std::chrono::seconds(20)), false},
      {"good", Reply::text(std::string(300000, 'g'), 200, "application/zip"), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_->on("GET", "/a/b.zip", c.reply);
    EXPECT_EQ(CurlDownloadFile(server_->base_url() + "/a/b.zip", (tmp_ / "out.zip").string(), {}), c.ok);
    // After each failure the earlier content stays as it was.
    EXPECT_EQ(read_file(tmp_ / "out.zip"), c.ok ? std::string(300000, 'g') : "previous");
    // No .part file is left beside the target after any case.
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "out.zip.part"));
  }
  // Frees the stalled reply before the fixture's server is destroyed.
  server_->release_stalled();
}

}  // namespace
