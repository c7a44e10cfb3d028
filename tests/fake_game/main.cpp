// A stand-in game. Beside its own program file it appends one line per start
// to "<program>.runs": the working folder, then each argument in brackets.
//
// When "<program>.calls" exists it then talks to the client core as a game
// does: it reads the signed-in user from the client's published login record,
// and sends each line of the file ("GET <route>" or "POST <route> <body>") to
// the local API on 127.0.0.1 at the deployment's port, "{ravoId}" in a line
// standing for the signed-in user's number. For each line it appends
// "<method> <route> => <reply>" to "<program>.replies" (the reply's last
// newline dropped, "(no reply)" when there was none), after a first line
// "user <ravoId>" ("user none" without a login record).
//
// While "<program>.hold" exists it keeps running (at most five minutes); it
// ends with the number in "<program>.exit" when there is one, else 0.
#include "chat/login_record_layout.h"
#include "foundation/deployment.h"
#include "platform/known_folders.h"
#include "webapi/net_visit.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// The client core's calls a game makes, from the script beside the program.
void TalkToTheClient(const std::string& program) {
  std::ifstream calls(program + ".calls");
  if (!calls) return;
  std::ofstream replies(program + ".replies", std::ios::app);
  std::optional<login_record::values> user;
  for (const char* name : login_record::kSegmentNames)
    if (!user) user = login_record::read(platform::runtime_folder() / name);
  replies << "user " << (user ? std::to_string(user->ravoId) : std::string("none")) << std::endl;
  const std::string base =
      "http://127.0.0.1:" + std::to_string(Trel::deployment::instance().local_api_port());
  std::string line;
  while (std::getline(calls, line)) {
    if (line.empty()) continue;
    line = Replace(line, "{ravoId}", user ? std::to_string(user->ravoId) : std::string("0"));
    std::istringstream words(line);
    std::string method, route, body;
    words >> method >> route;
    std::getline(words >> std::ws, body);
    NetVisit visit;
    std::string reply = method == "POST" ? visit.post(base + route, body) : visit.get(base + route, "");
    if (!reply.empty() && reply.back() == '\n') reply.pop_back();
    replies << method << " " << route << " => " << (reply.empty() ? std::string("(no reply)") : reply) << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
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
