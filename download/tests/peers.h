#pragma once
// Real peers for the download tests, each started by the test on loopback:
// nginx as an HTTP seed, aria2c as a BitTorrent peer, opentracker, and the
// tools that make packages and torrents. Every port is chosen free.

#include "platform/process.h"
#include "tests/support/free_port.h"
#include "tests/support/http_test_client.h"

#include <libtorrent/create_torrent.hpp>
#include <libtorrent/torrent_info.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dltest {

namespace fs = std::filesystem;

inline fs::path MakeTempDir(const std::string& tag) {
  std::string tmpl = (fs::temp_directory_path() / ("ravo-dl-" + tag + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

struct TempDir {
  explicit TempDir(const std::string& tag) : path(MakeTempDir(tag)) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// A port nobody listens on right now.
inline int FreePort() { return test_support::free_loopback_port(); }

// The program that runs one downloader in a process of its own.
inline fs::path DriverPath() {
  const char* dir = std::getenv("RAVO_TEST_BINARY_DIR");
  return fs::path(dir ? dir : ".") / "tests" / "download_driver" / "download_driver";
}

inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

inline bool PortOpen(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// A started program, ended with SIGKILL when the object goes.
struct Child {
  Child() = default;
  Child(const std::vector<std::string>& argv, const fs::path& log) { Start(argv, log); }
  void Start(const std::vector<std::string>& argv, const fs::path& log) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    platform::spawn_options o;
    o.stdout_fd = fd;
    o.stderr_to_stdout = true;
    o.search_path = true;
    auto r = platform::spawn(argv, o);
    ::close(fd);
    if (r.pid < 0) throw std::runtime_error("could not start " + argv[0]);
    pid = r.pid;
  }
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  void Kill(int sig = SIGKILL) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    Wait();
  }
  // The exit code (128 + signal), or -1 while it runs.
  int Poll() {
    if (pid <= 0) return code;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return -1;
    pid = 0;
    code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return code;
  }
  int Wait() {
    if (pid <= 0) return code;
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = 0;
    code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return code;
  }
  int pid = 0;
  int code = -1;
};

inline std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Deterministic bytes: the same seed gives the same file.
inline void WriteRandomFile(const fs::path& p, std::uint64_t size, unsigned seed) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> buf(8192);
  while (size > 0) {
    for (auto& v : buf) v = rng();
    auto n = std::min<std::uint64_t>(size, buf.size() * 8);
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
}

inline std::string Sha256(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "missing";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Every regular file under `root`, relative path -> SHA-256.
inline std::map<std::string, std::string> TreeHashes(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[e.path().lexically_relative(root).string()] = Sha256(e.path());
  return out;
}

// A v1 torrent of the folder `content` made with libtorrent.
inline void MakeTorrent(const fs::path& content, const fs::path& torrent, int pieceSize,
                        const std::vector<std::string>& webSeeds = {}) {
  lt::file_storage fsto;
  lt::add_files(fsto, content.string());
  lt::create_torrent t(fsto, pieceSize, lt::create_torrent::v1_only);
  for (const auto& w : webSeeds) t.add_url_seed(w);
  lt::set_piece_hashes(t, content.parent_path().string());
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), t.generate());
  std::ofstream(torrent, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
}

inline std::string InfoHashHex(const fs::path& torrent) {
  lt::torrent_info ti(torrent.string());
  std::ostringstream s;
  s << ti.info_hashes().v1;
  return s.str();
}

// nginx serving `root` on a free loopback port, its access log recording
// every request with the bytes sent.
struct NginxOptions {
  std::string extra;  // directives for the server block, e.g. "limit_rate 1m;"
  fs::path certFile, keyFile;  // given: HTTPS
};

struct Nginx {
  Nginx(const fs::path& dir, const fs::path& root, const NginxOptions& options = {}) : dir(dir) {
    https = !options.certFile.empty();
    fs::create_directories(dir / "tmp");
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = FreePort();
      std::ostringstream c;
      if (::geteuid() == 0) c << "user root root;\n";
      c << "worker_processes 1;\ndaemon off;\nmaster_process on;\npid " << (dir / "nginx.pid").string() << ";\n"
        << "error_log " << (dir / "error.log").string() << " warn;\n"
        << "events { worker_connections 256; }\n"
        << "http {\n  access_log off;\n"
        << "  log_format seed '$status $body_bytes_sent \"$request\" \"$http_range\"';\n"
        << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
        << "  proxy_temp_path " << (dir / "tmp").string() << ";\n"
        << "  fastcgi_temp_path " << (dir / "tmp").string() << ";\n"
        << "  uwsgi_temp_path " << (dir / "tmp").string() << ";\n"
        << "  scgi_temp_path " << (dir / "tmp").string() << ";\n"
        << "  sendfile on;\n  keepalive_requests 100000;\n"
        << "  server {\n    listen 127.0.0.1:" << port << (https ? " ssl" : "") << ";\n    root " << root.string()
        << ";\n    " << options.extra << "\n";
      if (https)
        c << "    ssl_certificate " << options.certFile.string() << ";\n    ssl_certificate_key "
          << options.keyFile.string() << ";\n";
      c
        << "    access_log " << (dir / "access.log").string() << " seed;\n  }\n}\n";
      WriteText(dir / "nginx.conf", c.str());
      child.Start({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()}, dir / "nginx.out");
      if (WaitFor([&] { return PortOpen(port) || child.Poll() >= 0; }, std::chrono::seconds(10)) && child.Poll() < 0)
        return;
      child.Kill();
    }
    throw std::runtime_error("nginx did not start: " + ReadText(dir / "nginx.out") + ReadText(dir / "error.log"));
  }
  ~Nginx() { child.Kill(SIGQUIT); }
  std::string Base() const { return (https ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port); }
  std::string Log() const { return ReadText(dir / "access.log"); }
  // Payload bytes sent so far (sum of the log's byte column), of the
  // requests whose line holds `part` when it is given.
  std::uint64_t BytesSent(const std::string& part = "") const {
    std::istringstream in(Log());
    std::uint64_t total = 0;
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(part) == std::string::npos) continue;
      std::istringstream l(line);
      int status = 0;
      std::uint64_t bytes = 0;
      l >> status >> bytes;
      total += bytes;
    }
    return total;
  }
  fs::path dir;
  int port = 0;
  bool https = false;
  Child child;
};

// True once the tracker on `trackerPort` knows a seed of `torrent`: a download
// started after that gets the seed in its first announce, instead of waiting
// for the seed to find it (or for the tracker's next interval, half an hour).
inline bool WaitForSeedAtTracker(int trackerPort, const fs::path& torrent, std::chrono::milliseconds limit) {
  lt::torrent_info ti(torrent.string());
  const auto hash = ti.info_hashes().v1;
  std::string escaped;
  static const char* hex = "0123456789ABCDEF";
  for (const char c : hash) {
    const auto b = static_cast<unsigned char>(c);
    escaped += '%';
    escaped += hex[b >> 4];
    escaped += hex[b & 15];
  }
  const std::string request = "GET /scrape?info_hash=" + escaped + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  return WaitFor(
      [&] {
        const std::string reply = test_support::http_exchange(trackerPort, request, 2000);
        const auto at = reply.find("8:completei");
        return at != std::string::npos && std::atoi(reply.c_str() + at + 11) > 0;
      },
      limit);
}

}  // namespace dltest
