#include "platform/curl_library.h"

#include "platform/thread_name.h"

// The forwarders below are the functions of this header: its type-checking
// macros would stand in their way.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

constexpr char kLibrary[] = "libcurl.so.4";

// Every libcurl function the project calls; each has a forwarder below.
#define RAVO_CURL_FUNCTIONS(X)                                                                       \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_perform) \
  X(curl_easy_getinfo) X(curl_easy_strerror) X(curl_slist_append) X(curl_slist_free_all)              \
  X(curl_mime_init) X(curl_mime_free) X(curl_mime_addpart) X(curl_mime_name) X(curl_mime_data)        \
  X(curl_mime_filedata)

// libcurl's own entry points, in the loaded library.
struct entry_points {
#define RAVO_CURL_POINTER(name) decltype(&::name) name = nullptr;
  RAVO_CURL_FUNCTIONS(RAVO_CURL_POINTER)
#undef RAVO_CURL_POINTER
};

struct library {
  entry_points real;
  bool usable = false;
  std::string error;  // why it is not usable
};

library g_library;
std::once_flag g_load_once;
std::atomic<bool> g_tried{false};
std::atomic<long> g_init_flags{CURL_GLOBAL_DEFAULT};
std::atomic<platform::curl_library::failure_report> g_report{nullptr};

void fail(std::string reason) {
  g_library.error = std::move(reason);
  if (const auto report = g_report.load()) {
    report(g_library.error);
  } else {
    std::fprintf(stderr, "%s\n", g_library.error.c_str());
  }
}

void open_library() {
  // Bound lazily, as a linked libcurl was: only the functions a transfer calls.
  void* handle = dlopen(kLibrary, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    fail(std::string("libcurl cannot be loaded, so no transfer can run: ") + (why ? why : kLibrary));
    return;
  }
  std::string missing;
#define RAVO_CURL_RESOLVE(name)                                                          \
  g_library.real.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));      \
  if (g_library.real.name == nullptr) missing += missing.empty() ? #name : ", " #name;
  RAVO_CURL_FUNCTIONS(RAVO_CURL_RESOLVE)
#undef RAVO_CURL_RESOLVE
  if (!missing.empty()) {
    fail(std::string(kLibrary) + " is too old, so no transfer can run: it lacks " + missing);
    return;
  }
  if (const CURLcode code = g_library.real.curl_global_init(g_init_flags.load()); code != CURLE_OK) {
    fail(std::string("libcurl's set-up failed, so no transfer can run: ") + g_library.real.curl_easy_strerror(code));
    return;
  }
  g_library.usable = true;
}

// libcurl's entry points, loading the library on the first call; null when
// it cannot be loaded.
const entry_points* loaded() {
  std::call_once(g_load_once, [] {
    open_library();
    g_tried.store(true, std::memory_order_release);
  });
  return g_library.usable ? &g_library.real : nullptr;
}

bool failed_already() { return g_tried.load(std::memory_order_acquire) && !g_library.usable; }

}  // namespace

namespace platform::curl_library {

bool load() { return loaded() != nullptr; }

std::jthread load_ahead() {
  return std::jthread([] {
    set_current_thread_name("curl load");
    load();
  });
}

std::string load_error() { return g_tried.load(std::memory_order_acquire) ? g_library.error : std::string(); }

void on_load_failure(failure_report report) { g_report.store(report); }

}  // namespace platform::curl_library

extern "C" {

CURLcode curl_global_init(long flags) {
  if (failed_already()) return CURLE_FAILED_INIT;
  g_init_flags.store(flags);
  return CURLE_OK;
}

CURL* curl_easy_init() {
  const entry_points* real = loaded();
  return real ? real->curl_easy_init() : nullptr;
}

// A handle, list or form exists only when the library is loaded, so freeing
// one (or nothing) never loads it.
void curl_easy_cleanup(CURL* handle) {
  if (handle == nullptr) return;
  if (const entry_points* real = loaded()) real->curl_easy_cleanup(handle);
}

void curl_slist_free_all(curl_slist* list) {
  if (list == nullptr) return;
  if (const entry_points* real = loaded()) real->curl_slist_free_all(list);
}

void curl_mime_free(curl_mime* form) {
  if (form == nullptr) return;
  if (const entry_points* real = loaded()) real->curl_mime_free(form);
}

// The third argument's type follows from the option's number, as libcurl
// itself reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const entry_points* real = loaded();
  if (real == nullptr) return CURLE_FAILED_INIT;
  using any_function = void (*)();
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = real->curl_easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = real->curl_easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = real->curl_easy_setopt(handle, option, va_arg(args, any_function));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = real->curl_easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    code = real->curl_easy_setopt(handle, option, va_arg(args, void*));  // a struct curl_blob*
  }
  va_end(args);
  return code;
}

CURLcode curl_easy_perform(CURL* handle) {
  const entry_points* real = loaded();
  return real ? real->curl_easy_perform(handle) : CURLE_FAILED_INIT;
}

// Whatever the information's type (CURLINFO_TYPEMASK), its argument is a
// pointer to where libcurl writes it.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const entry_points* real = loaded();
  if (real == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return real->curl_easy_getinfo(handle, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  const entry_points* real = loaded();
  return real ? real->curl_easy_strerror(code) : g_library.error.c_str();
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const entry_points* real = loaded();
  return real ? real->curl_slist_append(list, text) : nullptr;
}

curl_mime* curl_mime_init(CURL* handle) {
  const entry_points* real = loaded();
  return real ? real->curl_mime_init(handle) : nullptr;
}

curl_mimepart* curl_mime_addpart(curl_mime* form) {
  const entry_points* real = loaded();
  return real ? real->curl_mime_addpart(form) : nullptr;
}

CURLcode curl_mime_name(curl_mimepart* part, const char* name) {
  const entry_points* real = loaded();
  return real ? real->curl_mime_name(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t size) {
  const entry_points* real = loaded();
  return real ? real->curl_mime_data(part, data, size) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_filedata(curl_mimepart* part, const char* path) {
  const entry_points* real = loaded();
  return real ? real->curl_mime_filedata(part, path) : CURLE_FAILED_INIT;
}

}  // extern "C"
