// A stand-in game. Beside its own program file it appends one line per start
// to "<program>.runs": the working folder, then each argument in brackets.
//
// When "<program>.calls" exists it then talks to the client core as a game
// does: it reads the signed-in user from the client's published login record,
// and sends each line of the file ("GET <route>" or "POST <route> <body>") to
// the local API on 127.0.0.1 at the deployment's port ("LocalApiPort" of the
// file named by RAVO_CONFIG, else 5222), "{ravoId}" in a line standing for
// the signed-in user's number. It stays a small program (no client library)
// so that it starts as fast as before for the launch tests. For each line it appends
// "<method> <route> => <reply>" to "<program>.replies" (the reply's last
// newline dropped, "(no reply)" when there was none), after a first line
// "user <ravoId>" ("user none" without a login record).
//
// While "<program>.hold" exists it keeps running (at most five minutes); it
// ends with the number in "<program>.exit" when there is one, else 0.
#include "account/login_record_layout.h"
#include "platform/known_folders.h"
#include "tests/support/program_usage.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string Replace(std::string text, const std::string& what, const std::string& with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

int LocalApiPort() {
  const char* config = std::getenv("RAVO_CONFIG");
  std::ifstream in(config ? config : "");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  if (doc.IsObject() && doc.HasMember("LocalApiPort") && doc["LocalApiPort"].IsInt()) return doc["LocalApiPort"].GetInt();
  return 5222;
}

// One HTTP/1.1 request to 127.0.0.1; the reply's body, "" when none came.
std::string Request(int port, const std::string& method, const std::string& route, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = method + " " + route + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto head = reply.find("\r\n\r\n");
  return head == std::string::npos ? std::string() : reply.substr(head + 4);
}

// The client core's calls a game makes, from the script beside the program.
void TalkToTheClient(const std::string& program) {
  std::ifstream calls(program + ".calls");
  if (!calls) return;
  std::ofstream replies(program + ".replies", std::ios::app);
  std::optional<login_record::values> user;
  for (const char* name : login_record::kSegmentNames)
    if (!user) user = login_record::read(platform::runtime_folder() / name);
  replies << "user " << (user ? std::to_string(user->ravoId) : std::string("none")) << std::endl;
  const int port = LocalApiPort();
  std::string line;
  while (std::getline(calls, line)) {
    if (line.empty()) continue;
    line = Replace(line, "{ravoId}", user ? std::to_string(user->ravoId) : std::string("0"));
    std::istringstream words(line);
    std::string method, route, body;
    words >> method >> route;
    std::getline(words >> std::ws, body);
    std::string reply = Request(port, method, route, body);
    if (!reply.empty() && reply.back() == '\n') reply.pop_back();
    replies << method << " " << route << " => " << (reply.empty() ? std::string("(no reply)") : reply) << std::endl;
  }
}

constexpr char kUsage[] =
    "usage: fake_game [ARGUMENT]...   (copied into a game folder under the game's name)\n"
    "A stand-in game: appends \"<working folder> [ARGUMENT]...\" to <program>.runs;\n"
    "with <program>.calls beside it, sends each line (\"GET <route>\" or \"POST <route>\n"
    "<body>\", {ravoId} standing for the signed-in user) to the local API and writes\n"
    "the replies to <program>.replies; runs while <program>.hold exists (at most five\n"
    "minutes); exits with the number in <program>.exit, else 0.\n";

}  // namespace

int main(int argc, char** argv) {
  if (test_support::asked_for_usage(argc, argv, kUsage)) return 0;
  char self[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string program = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(argv[0]);
  {
    std::ofstream runs(program + ".runs", std::ios::app);
    std::error_code ec;
    runs << fs::current_path(ec).string();
    for (int i = 1; i < argc; ++i) runs << " [" << argv[i] << "]";
    runs << "\n";
  }
  TalkToTheClient(program);
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (fs::exists(program + ".hold") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int code = 0;
  std::ifstream exitFile(program + ".exit");
  if (exitFile) exitFile >> code;
  return code;
}
