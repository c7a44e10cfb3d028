#pragma once
// A raw-socket HTTP client for tests: sends the bytes it is given, exactly, to
// 127.0.0.1 and reads the reply until the server closes the connection (or a
// time bound passes), so malformed requests can be sent as well as good ones.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace test_support {

// The raw reply bytes; empty when nothing could be connected or read.
// With half_close the sending side is shut after the request, so a server
// waiting for more of an incomplete request sees the end at once.
inline std::string http_exchange(int port, std::string_view request, int timeout_ms = 5000,
                                 const char* address = "127.0.0.1", bool half_close = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval bound{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &to.sin_addr);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (half_close) ::shutdown(fd, SHUT_WR);
    char buffer[16384];
    for (;;) {
      auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

struct http_reply {
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

inline http_reply http_parse(const std::string& raw) {
  http_reply reply;
  auto head_end = raw.find("\r\n\r\n");
  if (raw.compare(0, 5, "HTTP/") != 0 || head_end == std::string::npos) return reply;
  auto line_end = raw.find("\r\n");
  auto first = raw.find(' ');
  reply.status = std::atoi(raw.c_str() + first + 1);
  auto second = raw.find(' ', first + 1);
  if (second < line_end) reply.reason = raw.substr(second + 1, line_end - second - 1);
  std::size_t at = line_end + 2;
  while (at < head_end) {
    auto end = raw.find("\r\n", at);
    auto colon = raw.find(':', at);
    if (colon < end) {
      std::string name = raw.substr(at, colon - at);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto value_at = raw.find_first_not_of(' ', colon + 1);
      reply.headers[name] = raw.substr(value_at, end - value_at);
    }
    at = end + 2;
  }
  reply.body = raw.substr(head_end + 4);
  return reply;
}

// One request with "Connection: close"; extra_headers end each line with "\r\n".
// The reply is waited for up to timeout_ms.
inline http_reply http_call(int port, std::string_view method, std::string_view target,
                            std::string_view body = {}, std::string_view extra_headers = {},
                            std::string_view host = "127.0.0.1", int timeout_ms = 5000) {
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!host.empty()) request.append("Host: ").append(host).append("\r\n");
  request.append("Connection: close\r\n").append(extra_headers);
  request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  return http_parse(http_exchange(port, request, timeout_ms));
}

}  // namespace test_support
