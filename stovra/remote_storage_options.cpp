#include "stovra/remote_storage_options.h"

#include <boost/program_options.hpp>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iostream>

#include "foundation/url.h"

namespace po = boost::program_options;

std::optional<RemoteStorageOptions> RemoteStorageOptions::Parse(int argc, const char* const argv[]) {
  RemoteStorageOptions o;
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
