// Reading deployment files: the JSON text checked against the declared keys,
// the strict reading of a program's start and the lenient one of tests and
// tools.

#include "foundation/deployment.h"

#include "foundation/json.h"
#include "foundation/log.h"
#include "platform/known_folders.h"

#include <rapidjson/error/en.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace Trel {

namespace {

constexpr const char* kComponent = "deployment";
// No deployment file comes near this; anything larger is not one.
constexpr std::size_t kMaxFileBytes = 1 << 20;

enum class problem {
  not_settings,  // the whole text: not JSON, not an object
  bad_value,     // a declared key's value of another type or outside its limits
  unknown_key,
};
using problem_sink = std::function<void(problem, std::string)>;

// "line 3, column 7" of a byte offset (both counted from 1; columns in bytes).
std::string position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') ++line, line_start = i + 1;
  return fmt::format("line {}, column {}", line, offset - line_start + 1);
}

std::string kind_of(const rapidjson::Value& v) {
  if (v.IsString()) return "a text";
  if (v.IsNumber()) return "a number";
  if (v.IsBool()) return v.GetBool() ? "true" : "false";
  if (v.IsArray()) return "an array";
  if (v.IsObject()) return "an object";
  return "null";
}

// The value as a message shows it. A text key's value is never shown: it may
// be a token or a password.
std::string shown(const rapidjson::Value& v, const deployment_key_info& key) {
  const bool show = key.type != "text" || !key.texts.choices.empty();
  if (!show) return kind_of(v);
  if (v.IsString()) {
    std::string_view text(v.GetString(), v.GetStringLength());
    if (text.size() > 40) return fmt::format("a text of {} bytes", text.size());
    return fmt::format("\"{}\"", text);
  }
  if (v.IsInt64()) return fmt::format("{}", v.GetInt64());
  if (v.IsUint64()) return fmt::format("{}", v.GetUint64());
  if (v.IsNumber()) return fmt::format("{}", v.GetDouble());
  return kind_of(v);
}

}  // namespace

// Checks every member against the declared list; a value that cannot serve is
// reported and left out.
struct deployment_parser {
  static deployment parse(std::string_view text, std::string_view subject, const problem_sink& report) {
    deployment d;
    rapidjson::Document doc;
    const auto parsed = json::parse(doc, text);
    if (parsed == json::parse_error::too_deep) {
      report(problem::not_settings, fmt::format("{} nests deeper than {} levels: not settings", subject, json::kMaxDepth));
      return d;
    }
    if (parsed != json::parse_error::none) {
      // Parsed again for where it fails: the shared reader keeps no position.
      rapidjson::Document probe;
      probe.Parse<rapidjson::kParseIterativeFlag>(text.empty() ? "" : text.data(), text.size());
      report(problem::not_settings, fmt::format("{} is not JSON: {}: {}", subject, position(text, probe.GetErrorOffset()),
                                                rapidjson::GetParseError_En(probe.GetParseError())));
      return d;
    }
    if (!doc.IsObject()) {
      report(problem::not_settings, fmt::format("{} holds {}, not a JSON object of settings", subject, kind_of(doc)));
      return d;
    }
    for (const auto& m : doc.GetObject()) {
      const std::string_view name(m.name.GetString(), m.name.GetStringLength());
      const auto* key = find_deployment_key(name);
      if (!key) {
        report(problem::unknown_key,
               fmt::format("unknown key \"{}\" in {}: not a setting of this program", name, subject));
        // Still there for tools that read a setting of their own by name.
        if (auto v = read_any(m.value)) d.values_.insert_or_assign(std::string(name), std::move(*v));
        continue;
      }
      if (auto v = read(m.value, *key)) {
        d.values_.insert_or_assign(std::string(name), std::move(*v));
      } else {
        report(problem::bad_value, fmt::format("{} sets \"{}\" to {}: expected {}", subject, name, shown(m.value, *key),
                                               expected_value(*key)));
      }
    }
    d.time_scale_ = d.get(keys::TimeScale);
    return d;
  }

 private:
  static std::optional<deployment::value> read_any(const rapidjson::Value& j) {
    using kind = deployment::value::kind;
    deployment::value v{};
    if (j.IsString()) {
      v.type = kind::string;
      v.text.assign(j.GetString(), j.GetStringLength());
    } else if (j.IsBool()) {
      v.type = kind::boolean;
      v.boolean = j.GetBool();
    } else if (j.IsInt64()) {
      v.type = kind::integer;
      v.integer = j.GetInt64();
      v.real = static_cast<double>(v.integer);
    } else if (j.IsNumber()) {
      v.type = kind::real;
      v.real = j.GetDouble();
    } else {
      return std::nullopt;  // arrays, objects and null are not settings
    }
    return v;
  }

  // The value when it is of the key's type and inside its limits.
  static std::optional<deployment::value> read(const rapidjson::Value& j, const deployment_key_info& key) {
    using kind = deployment::value::kind;
    auto v = read_any(j);
    if (!v) return std::nullopt;
    bool fits = false;
    if (key.type == "text") {
      const auto& choices = key.texts.choices;
      fits = v->type == kind::string &&
             (choices.empty() || std::find(choices.begin(), choices.end(), v->text) != choices.end());
    } else if (key.type == "flag") {
      fits = v->type == kind::boolean;
    } else if (key.type == "integer") {
      fits = v->type == kind::integer && v->integer >= key.integers.low && v->integer <= key.integers.high;
    } else {
      fits = (v->type == kind::integer || v->type == kind::real) && v->real > key.numbers.above &&
             v->real <= key.numbers.at_most;
    }
    if (!fits) return std::nullopt;
    return v;
  }
};

namespace {

// The whole file, or why it cannot be read (errno, or a message).
struct file_text {
  std::string text;
  int error = 0;
  std::string why;
};

file_text read_text(const std::filesystem::path& file) {
  file_text out;
  // Non-blocking: a FIFO named by mistake must not hang the start.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.why = "not a file";
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    out.why = fmt::format("{} bytes, more than a deployment file holds", st.st_size);
  } else {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) out.error = errno;
      if (n <= 0 || out.text.size() + static_cast<std::size_t>(n) > kMaxFileBytes) break;
      out.text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// The lenient readers: a problem is logged and its defaults serve.
void log_and_go_on(problem p, std::string message) {
  if (p == problem::not_settings) message += "; using defaults";
  if (p == problem::bad_value) message += "; its default serves";
  log::warning(kComponent, "{}", message);
}

std::string subject_of(const std::filesystem::path& file) {
  return fmt::format("the deployment file {}", file.string());
}

}  // namespace

deployment deployment::from_json(std::string_view json_text) {
  return deployment_parser::parse(json_text, "the deployment settings", log_and_go_on);
}

deployment deployment::from_file(const std::filesystem::path& file) {
  const auto read = read_text(file);
  if (read.error != 0 || !read.why.empty()) {
    if (read.error != ENOENT)
      log::warning(kComponent, "cannot read the deployment file {}: {}; using defaults", file.string(),
                   read.why.empty() ? std::strerror(read.error) : read.why);
    return {};
  }
  deployment d = deployment_parser::parse(read.text, subject_of(file), log_and_go_on);
  d.source_ = file;
  return d;
}

deployment_reading deployment::read_file(const std::filesystem::path& file, bool must_exist) {
  deployment_reading r;
  const auto read = read_text(file);
  if (read.error == ENOENT && !must_exist) {
    r.settings.emplace();
    return r;
  }
  if (read.error != 0 || !read.why.empty()) {
    r.error = fmt::format("cannot read the deployment file {}: {}", file.string(),
                          read.why.empty() ? std::strerror(read.error) : read.why);
    return r;
  }
  deployment d = deployment_parser::parse(read.text, subject_of(file), [&](problem p, std::string message) {
    if (p == problem::unknown_key)
      log::warning(kComponent, "{}", message);
    else if (r.error.empty())
      r.error = std::move(message);  // the first problem is the one to mend first
  });
  if (!r.error.empty()) return r;
  d.source_ = file;
  r.settings = std::move(d);
  return r;
}

std::filesystem::path deployment::default_file(bool* named) {
  if (named) *named = false;
  if (const char* env = std::getenv("RAVO_CONFIG"); env && *env) {
    if (named) *named = true;
    return env;
  }
  const auto exe = platform::executable_path();
  if (exe.empty()) return {};
  return exe.parent_path() / "ravo.json";
}

bool load_program_deployment() {
  bool named = false;
  const auto file = deployment::default_file(&named);
  auto reading = file.empty() ? deployment_reading{deployment{}, {}} : deployment::read_file(file, named);
  if (!reading.settings) {
    // The one message of this run: wherever the log would not show it, the
    // person starting the program still sees it.
    log::set_stderr(true);
    log::error(kComponent, "{}", reading.error);
    return false;
  }
  apply_log_settings(*reading.settings);
  deployment::install(std::move(*reading.settings));
  return true;
}

}  // namespace Trel
