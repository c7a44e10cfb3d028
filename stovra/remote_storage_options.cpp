/*
 * Turns Stovra's command line and standard input into a RemoteStorageOptions, and turns the
 * percent-encoded save path into a folder path. Parse checks the options first; ReadRunInput then
 * replaces the "-" token with the secrets read from a descriptor.
 */
#include "stovra/remote_storage_options.h"

#include <boost/program_options.hpp>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <unistd.h>
#include <cerrno>

#include "foundation/url.h"

namespace po = boost::program_options;

std::optional<RemoteStorageOptions> RemoteStorageOptions::Parse(int argc, const char* const argv[]) {
  RemoteStorageOptions o;
  // fileModifyTime and uploader go into locals that are dropped on return, so their form is
  // checked but nothing keeps them.
  std::int64_t file_modify_time = 0;
  std::string uploader;
  std::string app_id, ravo_id;
  po::options_description description("Allowed options", 80, 40);
  description.add_options()
      ("appId", po::value<std::string>(&app_id), "appId")
      ("ravoId", po::value<std::string>(&ravo_id), "ravoId")
      ("token", po::value<std::string>(&o.token), "token")
      ("targetPath", po::value<std::string>(&o.targetPath), "targetPath")
      ("targetType", po::value<int>(&o.targetType), "targetType")
      ("fileModifyTime", po::value<std::int64_t>(&file_modify_time)->default_value(0), "fileModifyTime")
      ("uploader", po::value<std::string>(&uploader)->default_value(""), "uploader");
  po::variables_map map;
  try {
    // An unknown option, a malformed value or a single-value option given twice makes store throw,
    // and that exception's message is what gets printed.
    po::store(po::parse_command_line(argc, argv, description), map);
    po::notify(map);
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
    return std::nullopt;
  }
  for (const char* required : {"appId", "ravoId", "token", "targetPath", "targetType"}) {
    if (map.count(required) == 0) {
      std::cout << "the option '--" << required << "' is required but missing" << std::endl;
      return std::nullopt;
    }
  }
  // The library's own number reading takes "-1" as the largest id.
  for (auto [text, out] : {std::pair{&app_id, &o.appId}, std::pair{&ravo_id, &o.ravoId}}) {
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), *out);
    // Ids are read as text by from_chars, which refuses a sign and values past 64 bits; the end
    // pointer also matters, since "12x" yields 12 with no error and only the end check catches the
    // "x".
    if (error != std::errc{} || end != text->data() + text->size()) {
      std::cout << "the argument ('" << *text << "') for an id option is invalid" << std::endl;
      return std::nullopt;
    }
  }
  return o;
}

std::string DecodeTargetPath(const std::string& encoded) {
  std::string path = Trel::url_decode(encoded);
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

bool ReadRunInput(int fd, RemoteStorageOptions& options) {
  if (options.token != "-") {
    std::cout << "the token is read from standard input: give --token=-" << std::endl;
    return false;
  }
  std::string input;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read cut by a signal is retried; end of input or any other error stops reading, and what
    // was read so far is still parsed.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
    if (input.size() > kMaxRunInput) {
      std::cout << "standard input longer than " << kMaxRunInput << " bytes" << std::endl;
      return false;
    }
  }
  // Clearing the "-" first means input without a token line ends with an empty token and is
  // refused below.
  options.token.clear();
  std::istringstream lines(input);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Each line is split at its first "=", so a value may itself contain "="; a name given on
    // several lines keeps its last value.
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = line.substr(0, equals), value = line.substr(equals + 1);
    if (name == "token") options.token = value;
    else if (name == "nonce") options.nonce = value;
    else if (name == "checksum") options.checksum = value;
  }
  if (options.token.empty()) {
    std::cout << "no token on standard input" << std::endl;
    return false;
  }
  return true;
}
