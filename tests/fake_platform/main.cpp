// The fake platform as a program, for scripts and manual runs:
//
//   fake_platform [--folder DIR] [--port N] [--http-port N] [--script FILE]
//
// Serves the web API over HTTPS (a test CA is made in DIR; its file is
// printed) and package files from DIR/files over plain HTTP and HTTPS. A
// script is a JSON array of {"method","path","status","body"} replies (an
// optional "query" text picks the requests a reply answers). The
// account endpoints know one demo user, "demo" with the password
// "demo-password" (or the one-time code "123456"). The program prints
// "https_port=", "http_port=" and "ca_file=" lines, then runs until SIGINT
// or SIGTERM. SIGHUP reads the script again (a script publishing a new
// version rewrites it) and prints "script reloaded".

#include "tests/fake_platform/fake_platform.h"
#include "tests/support/program_usage.h"

#include <fmt/format.h>
#include <rapidjson/document.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace {

constexpr int kDefaultHttpsPort = 18443;
constexpr int kDefaultHttpPort = 18080;

constexpr char kUsage[] =
    "usage: fake_platform [--folder DIR] [--port N] [--http-port N] [--script FILE]\n"
    "The fake platform on loopback: the web API over HTTPS (a test CA is made in\n"
    "DIR, its file printed as ca_file=) and package files from DIR/files over HTTP\n"
    "and HTTPS. FILE is a JSON array of {\"method\",\"path\",\"query\",\"status\",\"body\"}\n"
    "replies. The demo user is \"demo\", password \"demo-password\" (one-time code\n"
    "123456). Prints https_port=, http_port= and ca_file= lines, then runs until\n"
    "SIGINT or SIGTERM; SIGHUP reads FILE again.\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

bool load_script(const std::string& file, fake::FakePlatform& api) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  rapidjson::Document doc;
  doc.Parse(ss.str().c_str());
  if (!in || doc.HasParseError() || !doc.IsArray()) return false;
  // Replies with a "query" text answer only requests whose raw query holds
  // it (one game's record among others); the first match wins, an entry
  // without one answers the rest.
  std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::string, fake::Reply>>> routes;
  for (const auto& entry : doc.GetArray()) {
    if (!entry.IsObject() || !entry.HasMember("method") || !entry.HasMember("path")) return false;
    fake::Reply reply;
    if (entry.HasMember("status") && entry["status"].IsInt()) reply.status = entry["status"].GetInt();
    if (entry.HasMember("body") && entry["body"].IsString()) reply.body = entry["body"].GetString();
    std::string query = entry.HasMember("query") && entry["query"].IsString() ? entry["query"].GetString() : "";
    routes[{entry["method"].GetString(), entry["path"].GetString()}].emplace_back(std::move(query), reply);
  }
  for (auto& [route, replies] : routes) {
    api.on(route.first, route.second, [replies = std::move(replies)](const fake::Request& r) {
      for (const auto& [query, reply] : replies)
        if (!query.empty() && r.query.find(query) != std::string::npos) return reply;
      for (const auto& [query, reply] : replies)
        if (query.empty()) return reply;
      return fake::Reply::json("", 404);
    });
  }
  return true;
}

constexpr char kDemoUser[] = "demo";
constexpr char kDemoPassword[] = "demo-password";
constexpr char kDemoCode[] = "123456";

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The account and member-information endpoints with the demo user.
void add_demo_user(fake::FakePlatform& api) {
  const std::string digest = lower(fake::md5_hex(kDemoPassword));
  auto login = [&api, digest](bool with_code) {
    return [&api, digest, with_code](const fake::Request& r) {
      rapidjson::Document data;
      data.Parse(fake::envelope_data(r.body).c_str());
      auto text = [&](const char* name) {
        return data.IsObject() && data.HasMember(name) && data[name].IsString() ? std::string(data[name].GetString())
                                                                                : std::string();
      };
      if (!fake::check_system_envelope(r.body, api.keys()))
        return fake::Reply::json(R"({"resultCode":4,"result":"bad signature"})");
      const bool known = text("userName") == kDemoUser &&
                         (with_code ? text("otp") == kDemoCode : text("passWord") == digest);
      if (!known) return fake::Reply::json(R"({"resultCode":2,"result":"wrong user name or password"})");
      return fake::Reply::json(
          R"({"resultCode":1,"result":{"token":"demo-login-token-7f3a","ravoId":4294967301,"nick":"Demo Player",)"
          R"("avatar":"https://localhost/avatar/demo.png","userId":"demo user 0001","isdev":0}})");
    };
  };
  api.on("POST", "/Account/token", login(false));
  api.on("POST", "/Account/otptoken", login(true));
  api.on("POST", "/Account/otp", fake::Reply::json(R"({"resultCode":1,"result":{}})"));
  api.on("POST", "/Account/refreshmac", fake::Reply::json(R"({"resultCode":1,"result":{}})"));
  api.on("GET", "/Account/refreshtoken", fake::Reply::json(R"({"resultCode":1,"result":{}})"));
  api.on("GET", "/api/MemberAPI/MemberInfo",
         fake::Reply::json(R"({"resultCode":1,"data":{"memberstate":1,"expirestime":1893456000}})"));
}

}  // namespace

int main(int argc, char** argv) {
  if (test_support::asked_for_usage(argc, argv, kUsage)) return 0;
  std::string folder, script;
  int port = kDefaultHttpsPort, http_port = kDefaultHttpPort;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--folder")
      folder = value;
    else if (arg == "--port")
      port = std::atoi(value.c_str());
    else if (arg == "--http-port")
      http_port = std::atoi(value.c_str());
    else if (arg == "--script")
      script = value;
    else
      return usage();
  }
  if (folder.empty()) {
    char tmpl[] = "/tmp/fake_platform.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    folder = tmpl;
  }

  // Signals are taken by sigwait below, not by the server threads.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    fake::Options https_options;
    https_options.folder = folder;
    https_options.port = port;
    fake::FakePlatform api(https_options);
    add_demo_user(api);
    fake::Options http_options = https_options;
    http_options.https = false;
    http_options.port = http_port;
    fake::FakePlatform files(http_options);
    if (!script.empty() && !load_script(script, api)) {
      std::cerr << "fake_platform: cannot read script " << script << "\n";
      return 1;
    }
    std::cout << "https_port=" << api.port() << "\nhttp_port=" << files.port() << "\nca_file=" << api.ca_file().string()
              << "\nfolder=" << folder << std::endl;
    int sig = 0;
    while (sigwait(&stop_signals, &sig) == 0 && sig == SIGHUP) {
      if (!script.empty() && !load_script(script, api)) std::cerr << "fake_platform: cannot read script " << script << "\n";
      std::cout << "script reloaded" << std::endl;
    }
    // What the platform received, for the script that ran it to show.
    for (const auto& r : api.requests()) {
      std::cout << "seen " << r.method << " " << r.path;
      if (const std::string json = r.form("jsondata"); !json.empty()) std::cout << " jsondata=" << json;
      std::cout << "\n";
    }
    std::cout << std::flush;
  } catch (const std::exception& e) {
    std::cerr << "fake_platform: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
