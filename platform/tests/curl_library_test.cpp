/*
 * Tests that the curl calls made in this program reach a libcurl loaded at run time through
 * platform::curl_library, and that every call fails in libcurl's own way when that library cannot
 * be loaded. A small loopback server thread takes exactly one request, keeps every byte it read
 * and answers with a fixed body, so a test can check both what the client sent and what it got
 * back. The load-failure test runs in a child process that is started anew with a library path
 * that finds a damaged file first.
 */
#include "platform/curl_library.h"

#include "platform/unique_fd.h"
#include "tests/support/temp_folder.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace {

// One HTTP exchange on a loopback port: keeps the request it read (headers
// and the body its Content-Length gives) and answers "200 OK" with `body`.
class one_exchange_server {
 public:
  // Binding with a zero port lets the kernel choose a free loopback port, which getsockname then
  // reads back into port_. A backlog of one suffices because only one client connects. The thread
  // starts last, so port_ is set before anything can use url().
  explicit one_exchange_server(std::string body) : body_(std::move(body)) {
    listener_ = platform::unique_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* a = reinterpret_cast<sockaddr*>(&address);
    EXPECT_EQ(::bind(listener_.get(), a, length), 0);
    EXPECT_EQ(::listen(listener_.get(), 1), 0);
    ::getsockname(listener_.get(), a, &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listening socket wakes a blocked accept4 with an error, so serve() returns
  // and join() ends even when no client ever connected.
  ~one_exchange_server() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // What the client sent; read once the transfer is over.
  const std::string& request() const { return request_; }

 private:
  // wanted starts at npos, so the loop reads until the blank line that ends the headers and then
  // sets the full length. For example, if "\r\n\r\n" starts at offset 100 and Content-Length is 4,
  // wanted becomes 100 + 4 + 4 = 108. When the field is absent, find gives npos, which is never
  // below end, so the request ends at the blank line. The value 16 is the length of
  // "Content-Length: ". A closed or failed recv ends serving without a reply.
  void serve() {
    platform::unique_fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) return;
    char chunk[4096];
    std::size_t wanted = std::string::npos;
    while (request_.size() < wanted) {
      const ssize_t n = ::recv(c.get(), chunk, sizeof chunk, 0);
      if (n <= 0) return;
      request_.append(chunk, static_cast<std::size_t>(n));
      const std::size_t end = request_.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const std::size_t field = request_.find("Content-Length: ");
      wanted = end + 4 + (field < end ? std::stoul(request_.substr(field + 16)) : 0);
    }
    // An exact Content-Length plus "Connection: close" lets the client know where the body ends.
    // MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE in the test process.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                              "\r\nConnection: close\r\n\r\n" + body_;
    ::send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  std::string body_;
  platform::unique_fd listener_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::string request_;
};

// Write callback in libcurl's signature. Returning the full byte count tells libcurl that all of
// the data was taken; any other count would abort the transfer.
std::size_t keep(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Sets one option of each kind of variadic argument and reads each kind of getinfo output.
// POSTFIELDSIZE_LARGE of 4 cuts the eight-byte "abcdefgh" down to "abcd". The request therefore
// ends in "abcd" and carries "Content-Length: 4" only if the curl_off_t arrived intact.
TEST(CurlLibrary, ForwardsEveryArgumentTypeToTheLoadedLibrary) {
  one_exchange_server server("the reply");
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  // With the library in place, load() succeeds and leaves no error text.
  EXPECT_TRUE(platform::curl_library::load());
  EXPECT_EQ(platform::curl_library::load_error(), "");

  std::string received;
  curl_slist* headers = curl_slist_append(nullptr, "X-Probe: seen");
  ASSERT_NE(headers, nullptr);
  const std::string url = server.url("/file");
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_URL, url.c_str()), CURLE_OK);           // object pointer
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L), CURLE_OK);               // long
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &keep), CURLE_OK);       // function pointer
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "abcdefgh"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{4}), CURLE_OK);  // curl_off_t
  // An option libcurl does not know still comes back as libcurl answers it.
  EXPECT_EQ(curl_easy_setopt(handle, static_cast<CURLoption>(9999), 1L), CURLE_UNKNOWN_OPTION);
  ASSERT_EQ(curl_easy_perform(handle), CURLE_OK);
  EXPECT_EQ(received, "the reply");
  EXPECT_NE(server.request().find("X-Probe: seen\r\n"), std::string::npos);
  EXPECT_NE(server.request().find("Content-Length: 4\r\n"), std::string::npos) << server.request();
  EXPECT_TRUE(server.request().ends_with("\r\n\r\nabcd")) << server.request();

  long status = 0;
  curl_off_t size = 0;
  char* effective = nullptr;
  double seconds = -1;
  EXPECT_EQ(curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
  EXPECT_EQ(curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
  EXPECT_EQ(curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective), CURLE_OK);
  EXPECT_EQ(curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME, &seconds), CURLE_OK);
  EXPECT_EQ(status, 200);
  // The number 9 is the byte length of "the reply", the body the server was given.
  EXPECT_EQ(size, 9);
  EXPECT_STREQ(effective, url.c_str());
  EXPECT_GE(seconds, 0.0);
  // The message text comes from the loaded library, which shows that the call was forwarded.
  EXPECT_STREQ(curl_easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
}

// Sends one text part and one part read from a file. The checks look for the part framing, the
// filename taken from the file's last path component, and the file's contents in the request.
TEST(CurlLibrary, ForwardsAMultipartForm) {
  test_support::temp_folder folder;
  std::ofstream(folder / "part.txt") << "from a file";
  one_exchange_server server("");
  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  curl_mime* form = curl_mime_init(handle);
  ASSERT_NE(form, nullptr);
  curl_mimepart* text = curl_mime_addpart(form);
  curl_mimepart* file = curl_mime_addpart(form);
  ASSERT_TRUE(text && file);
  EXPECT_EQ(curl_mime_name(text, "greeting"), CURLE_OK);
  EXPECT_EQ(curl_mime_data(text, "hello", CURL_ZERO_TERMINATED), CURLE_OK);
  EXPECT_EQ(curl_mime_name(file, "upload"), CURLE_OK);
  EXPECT_EQ(curl_mime_filedata(file, (folder / "part.txt").c_str()), CURLE_OK);
  const std::string url = server.url("/form");
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_MIMEPOST, form);
  ASSERT_EQ(curl_easy_perform(handle), CURLE_OK);
  const std::string& sent = server.request();
  EXPECT_NE(sent.find("name=\"greeting\"\r\n\r\nhello\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("name=\"upload\"; filename=\"part.txt\""), std::string::npos) << sent;
  EXPECT_NE(sent.find("from a file"), std::string::npos) << sent;
  curl_mime_free(form);
  curl_easy_cleanup(handle);
  // Freeing nothing is no call into the library.
  curl_mime_free(nullptr);
  curl_slist_free_all(nullptr);
  curl_easy_cleanup(nullptr);
}

// Leaving the block joins the jthread that load_ahead returned. After that, load() still reports
// success and no error text is left.
TEST(CurlLibrary, LoadsAheadOnItsOwnThread) {
  { std::jthread loading = platform::curl_library::load_ahead(); }
  EXPECT_TRUE(platform::curl_library::load());
  EXPECT_EQ(platform::curl_library::load_error(), "");
}

// These are written only by the failure callback in the child. The count shows how often a failure
// was reported.
std::atomic<int> g_reports{0};
std::string g_reason;

// Runs in a child whose library path finds a damaged libcurl.so.4 first;
// exits 0 when every call failed as libcurl fails, else names the first
// difference.
[[noreturn]] void use_a_library_that_cannot_load() {
  // At the first mismatch, check prints what was expected to standard error and ends the child
  // with code 1. std::_Exit ends the process at once, without atexit handlers or static
  // destructors.
  auto check = [](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "unexpected: %s\n", what);
      std::_Exit(1);
    }
  };
  platform::curl_library::on_load_failure([](const std::string& reason) {
    ++g_reports;
    g_reason = reason;
  });
  // Nothing has tried to load yet, so no error text is on record.
  check(platform::curl_library::load_error().empty(), "an error before any load");
  // The first curl_global_init still answers CURLE_OK with the damaged file in the path. The
  // failure shows from curl_easy_init on, and a second curl_global_init gets CURLE_FAILED_INIT.
  check(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK, "curl_global_init loads the library");
  check(curl_easy_init() == nullptr, "a handle without a library");
  // The callback has run exactly once by this point.
  check(g_reports == 1, "one report of the failure");
  check(g_reason.find("libcurl cannot be loaded") != std::string::npos, "the report's reason");
  check(g_reason.find("libcurl.so.4") != std::string::npos, "the report names the file");
  check(platform::curl_library::load_error() == g_reason, "load_error");
  check(!platform::curl_library::load(), "load");
  check(curl_easy_setopt(nullptr, CURLOPT_URL, "http://127.0.0.1/") == CURLE_FAILED_INIT, "curl_easy_setopt");
  check(curl_easy_perform(nullptr) == CURLE_FAILED_INIT, "curl_easy_perform");
  long status = 0;
  check(curl_easy_getinfo(nullptr, CURLINFO_RESPONSE_CODE, &status) == CURLE_FAILED_INIT, "curl_easy_getinfo");
  // Instead of libcurl's message, strerror hands back the recorded load failure.
  check(curl_easy_strerror(CURLE_FAILED_INIT) == g_reason, "curl_easy_strerror tells why");
  // Calls that return pointers give nullptr, and calls that return codes give CURLE_FAILED_INIT.
  // These are the values libcurl itself uses for failure.
  check(curl_slist_append(nullptr, "X: y") == nullptr, "curl_slist_append");
  check(curl_mime_init(nullptr) == nullptr, "curl_mime_init");
  check(curl_mime_addpart(nullptr) == nullptr, "curl_mime_addpart");
  check(curl_mime_name(nullptr, "n") == CURLE_FAILED_INIT, "curl_mime_name");
  check(curl_mime_data(nullptr, "d", 1) == CURLE_FAILED_INIT, "curl_mime_data");
  check(curl_mime_filedata(nullptr, "/f") == CURLE_FAILED_INIT, "curl_mime_filedata");
  check(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_FAILED_INIT, "curl_global_init after the failure");
  // After all of these failing calls the count is still one, so the failure is reported only the
  // first time.
  check(g_reports == 1, "still one report");
  std::_Exit(0);
}

// The file carries the library's name but is not a shared library, so the loader finds it and
// fails to load it.
TEST(CurlLibrary, ALibraryThatCannotLoadFailsEveryCallAndIsReportedOnce) {
  test_support::temp_folder folder;
  std::ofstream(folder / "libcurl.so.4") << "not a shared library";
  // The child is this program started anew: its dynamic loader reads the path.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The old value is saved and restored afterwards, so later tests and their children load the
  // real library. A null old value means the variable was unset, and then it is removed again
  // rather than set to empty.
  const char* old = ::getenv("LD_LIBRARY_PATH");
  const std::string saved = old ? old : "";
  ::setenv("LD_LIBRARY_PATH", folder.path().c_str(), 1);
  // The empty pattern accepts any standard error, so only exit code 0 counts. On failure, the
  // child's message names the check that differed.
  EXPECT_EXIT(use_a_library_that_cannot_load(), testing::ExitedWithCode(0), "");
  if (old) {
    ::setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
  } else {
    ::unsetenv("LD_LIBRARY_PATH");
  }
}

}  // namespace
