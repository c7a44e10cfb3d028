#pragma once
// What a deployment sets: service addresses, the local API port, the
// platform's fixed tokens and keys, tool paths and the time scale.
//
// The values come from one flat JSON object: the file named by the
// environment variable RAVO_CONFIG, else "ravo.json" beside the running
// program. Every key, its type, its default and its limits are declared in
// foundation/deployment_keys.h; get(key) gives the file's value, or the
// declared default when the file has none. A key the list does not declare
// is logged as unknown (a misspelling would otherwise go unnoticed).
//
// A program reads its file at start with load_program_deployment(): a file
// named by RAVO_CONFIG that is missing, a file that is not a JSON object, or a
// declared key set to a value of another type or outside its limits stops the
// program with one message (the file, the key or the line and column, what
// was expected) instead of running on defaults the deployer did not choose.
// The lenient readers below (tests and tools) log such problems and let the
// defaults serve.

#include "foundation/deployment_keys.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Trel {

struct deployment_reading;

class deployment {
 public:
  // The settings of this process, read on first use (thread-safe).
  static const deployment& instance();

  // Settings from a JSON text or file; for tests and tools. A value that
  // cannot serve is logged and left out (its default serves).
  static deployment from_json(std::string_view json_text);
  static deployment from_file(const std::filesystem::path& file);

  // A file read strictly: its settings, or the one message that says why
  // they cannot serve. A missing file gives the defaults unless `must_exist`.
  static deployment_reading read_file(const std::filesystem::path& file, bool must_exist);

  // The file of this process: RAVO_CONFIG's (`named` set), else ravo.json
  // beside the program; empty when neither is known.
  static std::filesystem::path default_file(bool* named = nullptr);

  // Replaces the settings instance() returns (tests only, before threads use them).
  static void install(deployment settings);

  // A declared key's value, or its default.
  std::string get(const keys::text& key) const { return get_string(key.name, key.fallback); }
  std::int64_t get(const keys::integer& key) const { return get_int(key.name, key.fallback); }
  double get(const keys::number& key) const { return get_double(key.name, key.fallback); }
  bool get(const keys::flag& key) const { return get_bool(key.name, key.fallback); }

  // By name, with the caller's default (tests and tools).
  std::string get_string(std::string_view key, std::string_view fallback) const;
  std::int64_t get_int(std::string_view key, std::int64_t fallback) const;
  double get_double(std::string_view key, double fallback) const;
  bool get_bool(std::string_view key, bool fallback) const;
  bool has(std::string_view key) const;

  // "TimeScale": every interval of the system is multiplied by it (default 1).
  double time_scale() const { return time_scale_; }
  // "LocalApiPort": the local HTTP API's port (default 5222).
  int local_api_port() const;

  // The file the settings came from; empty when none was read.
  const std::filesystem::path& source() const { return source_; }

 private:
  friend struct deployment_parser;
  struct value {
    enum class kind { string, integer, real, boolean } type;
    std::string text;
    std::int64_t integer = 0;
    double real = 0;
    bool boolean = false;
  };
  std::map<std::string, value, std::less<>> values_;
  double time_scale_ = 1.0;
  std::filesystem::path source_;
};

struct deployment_reading {
  std::optional<deployment> settings;
  std::string error;  // when there are none: the file, the key or position, what was expected
};

// Exit code of a program whose deployment file cannot serve (EX_CONFIG).
inline constexpr int kExitDeploymentFile = 78;

// The log's level and file size of the settings; standard error receives the
// lines when it is a terminal, when "LogToStderr" says so or when no log file
// is open.
void apply_log_settings(const deployment& d);

// Reads this program's deployment file strictly, installs it as instance()
// and applies its log settings. False when the file cannot serve: the message
// has gone to standard error and the log, and the program ends with
// kExitDeploymentFile.
bool load_program_deployment();

// An interval of the system under the deployment's time scale.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
  auto ms = std::chrono::duration<double, std::milli>(d).count() * deployment::instance().time_scale();
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms < 1 && ms > 0 ? 1 : ms));
}

}  // namespace Trel
