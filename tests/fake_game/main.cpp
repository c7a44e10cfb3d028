// A stand-in game. Beside its own program file it appends one line per start
// to "<program>.runs": the working folder, then each argument in brackets.
// While "<program>.hold" exists it keeps running (at most five minutes); it
// ends with the number in "<program>.exit" when there is one, else 0.
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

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
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (fs::exists(program + ".hold") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int code = 0;
  std::ifstream exitFile(program + ".exit");
  if (exitFile) exitFile >> code;
  return code;
}
