#include "foundation/deployment.h"

#include "foundation/log.h"
#include "platform/known_folders.h"

#include "foundation/json.h"

#include <rapidjson/error/en.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace Trel {
namespace {

std::unique_ptr<deployment>& current() {
  static std::unique_ptr<deployment> d;
  return d;
}
std::mutex& current_mutex() {
  static std::mutex m;
  return m;
}

std::filesystem::path default_file() {
  if (const char* env = std::getenv("RAVO_CONFIG"); env && *env) return env;
  const auto exe = platform::executable_path();
  if (exe.empty()) return {};
  return exe.parent_path() / "ravo.json";
}

}  // namespace

deployment deployment::from_json(std::string_view json_text) {
  deployment d;
  rapidjson::Document doc;
  doc.Parse(json_text.data(), json_text.size());
  if (doc.HasParseError() || !doc.IsObject()) {
    log::warning("deployment", "settings are not a JSON object ({}); using defaults",
                 doc.HasParseError() ? rapidjson::GetParseError_En(doc.GetParseError()) : "not an object");
    return d;
  }
  const auto members = doc.MemberBegin();
  for (rapidjson::SizeType i = 0; i < doc.MemberCount(); ++i) {
    const auto& m = members[i];
    const std::string_view name(m.name.GetString(), m.name.GetStringLength());
    if (!find_deployment_key(name))
      log::warning("deployment", "unknown key \"{}\" in the deployment settings: not a setting of this program", name);
    value v{};
    const auto& j = m.value;
    if (j.IsString()) {
      v.type = value::kind::string;
      v.text.assign(j.GetString(), j.GetStringLength());
    } else if (j.IsBool()) {
      v.type = value::kind::boolean;
      v.boolean = j.GetBool();
    } else if (j.IsInt64()) {
      v.type = value::kind::integer;
      v.integer = j.GetInt64();
      v.real = static_cast<double>(v.integer);
    } else if (j.IsNumber()) {
      v.type = value::kind::real;
      v.real = j.GetDouble();
    } else {
      continue;  // arrays, objects and null are not settings
    }
    d.values_.insert_or_assign(std::string(name), std::move(v));
  }
  double scale = d.get(keys::TimeScale);
  d.time_scale_ = scale > 0 ? scale : keys::TimeScale.fallback;
  return d;
}

deployment deployment::from_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  deployment d = from_json(ss.str());
  d.source_ = file;
  return d;
}

const deployment& deployment::instance() {
  std::lock_guard lock(current_mutex());
  auto& d = current();
  if (!d) {
    auto file = default_file();
    d = std::make_unique<deployment>(file.empty() ? deployment{} : from_file(file));
  }
  return *d;
}

void apply_log_settings(const deployment& d) {
  log::set_level(log::level_from_name(d.get(keys::LogLevel)).value_or(log::level::info));
  const auto megabytes = d.get(keys::LogFileMegabytes);
  log::set_file_limit(static_cast<std::uint64_t>(megabytes > 0 && megabytes <= 1024 ? megabytes : keys::LogFileMegabytes.fallback) << 20);
  log::set_stderr(d.get(keys::LogToStderr) || ::isatty(STDERR_FILENO) || !log::has_file());
}

void deployment::install(deployment settings) {
  std::lock_guard lock(current_mutex());
  current() = std::make_unique<deployment>(std::move(settings));
}

bool deployment::has(std::string_view key) const { return values_.find(key) != values_.end(); }

std::string deployment::get_string(std::string_view key, std::string_view fallback) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.type != value::kind::string) return std::string(fallback);
  return it->second.text;
}

std::int64_t deployment::get_int(std::string_view key, std::int64_t fallback) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.type != value::kind::integer) return fallback;
  return it->second.integer;
}

double deployment::get_double(std::string_view key, double fallback) const {
  auto it = values_.find(key);
  if (it == values_.end()) return fallback;
  if (it->second.type == value::kind::integer || it->second.type == value::kind::real) return it->second.real;
  return fallback;
}

bool deployment::get_bool(std::string_view key, bool fallback) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.type != value::kind::boolean) return fallback;
  return it->second.boolean;
}

int deployment::local_api_port() const {
  const auto port = get(keys::LocalApiPort);
  return port > 0 && port < 65536 ? static_cast<int>(port) : static_cast<int>(keys::LocalApiPort.fallback);
}

}  // namespace Trel
