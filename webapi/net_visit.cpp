#include "webapi/net_visit.h"

#include "foundation/curl_policy.h"
#include "foundation/log.h"
#include "webapi/detail/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

namespace {

constexpr const char* kUserAgent = "libcurl-agent/1.0";
constexpr const char* kPostJsonHeader = "Content-Type:application/json;charset=UTF-8";
constexpr const char* kJsonHeader = "Content-Type: application/json";

struct easy_deleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct slist_deleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

const char* method_name(int m) {
  static const char* names[] = {"GET", "POST", "PUT", "DELETE"};
  return names[m];
}

// Errors after which another attempt cannot succeed.
bool hopeless(CURLcode rc) {
  return rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_OUT_OF_MEMORY ||
         rc == CURLE_WRITE_ERROR || rc == CURLE_FILESIZE_EXCEEDED;
}

// One call's reply, and whether it was refused for its length.
struct reply_sink {
  CURL* handle = nullptr;
  std::string text;
  bool too_large = false;
};

std::size_t keep_reply(char* data, std::size_t size, std::size_t count, void* sink) {
  auto* s = static_cast<reply_sink*>(sink);
  const std::size_t n = size * count;
  if (s->text.empty()) {
    // A reply that announces its length is taken into one block of that
    // length, not grown by doubling into up to twice it.
    curl_off_t announced = -1;
    if (curl_easy_getinfo(s->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
        static_cast<std::uint64_t>(announced) <= NetVisit::kMaxReplyBytes) {
      try {
        s->text.reserve(static_cast<std::size_t>(announced));
      } catch (const std::bad_alloc&) {
        return 0;  // libcurl ends the attempt with a write error
      }
    }
  }
  if (NetVisit::write_callback(data, size, count, &s->text) == n) return n;
  s->too_large = n > NetVisit::kMaxReplyBytes - std::min(s->text.size(), NetVisit::kMaxReplyBytes);
  return 0;
}

}  // namespace

void NetVisit::global_init() { Trel::curl_policy::global_init(); }

std::size_t NetVisit::write_callback(char* data, std::size_t size, std::size_t count, void* reply) {
  const std::size_t n = size * count;
  auto* text = static_cast<std::string*>(reply);
  if (n > kMaxReplyBytes - std::min(text->size(), kMaxReplyBytes)) return 0;  // libcurl ends the attempt
  try {
    text->append(data, n);
  } catch (const std::bad_alloc&) {
    return 0;  // libcurl ends the attempt with a write error
  }
  return n;
}

std::string NetVisit::get(const std::string& url, std::string_view query) {
  return perform(method::get, url + "?" + std::string(webapi::detail::up_to_nul(query)), {});
}

std::string NetVisit::post(const std::string& url, std::string_view body) {
  return perform(method::post, url, webapi::detail::up_to_nul(body));
}

std::string NetVisit::put(const std::string& url, std::string_view body) {
  return perform(method::put, url, webapi::detail::up_to_nul(body));
}

std::string NetVisit::delete_method(const std::string& url, std::string_view query) {
  return perform(method::del, url + "?" + std::string(webapi::detail::up_to_nul(query)), {});
}

std::string NetVisit::perform(method m, std::string url, std::string_view body) {
  std::lock_guard lock(mutex_);
  url = webapi::detail::escape_unsafe_url_bytes(url);

  std::unique_ptr<CURL, easy_deleter> handle(curl_easy_init());
  if (!handle) {
    Trel::log::error("netvisit", "cannot create a transfer handle");
    return {};
  }
  CURL* h = handle.get();
  std::unique_ptr<curl_slist, slist_deleter> headers;

  reply_sink reply;
  reply.handle = h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  Trel::curl_policy::apply(h, {kConnectTimeout, kTransferTimeout, kDnsCacheTimeout});
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // A reply that announces its length is refused before any of it is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &keep_reply);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);

  const std::string body_text(body);
  auto add_header = [&](const char* line) { headers.reset(curl_slist_append(headers.release(), line)); };
  switch (m) {
    case method::get:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case method::post:
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_text.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_text.size()));
      if (!body_text.empty() && (body_text[0] == '{' || body_text[0] == '[')) add_header(kPostJsonHeader);
      break;
    case method::put:
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_text.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_text.size()));
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
      add_header(kJsonHeader);
      break;
    case method::del:
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
      add_header(kJsonHeader);
      break;
  }
  if (m != method::get) curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  // GET and DELETE may be repeated freely. A POST or PUT is repeated only when
  // nothing of it went out (resolve, connect or TLS set-up failed): repeating a
  // request the platform may already have acted on would create a second
  // session, package or play-time report.
  const bool idempotent = m == method::get || m == method::del;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = CURLE_OK;
  int attempt = 0;
  for (;;) {
    ++attempt;
    reply.text.clear();  // a failed attempt's bytes must not end up in front of the next reply
    error[0] = '\0';
    rc = curl_easy_perform(h);
    if (rc == CURLE_OK) break;
    reply.text.clear();
    long sent = 0;
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent);
    if (attempt >= kMaxAttempts || hopeless(rc) || (!idempotent && sent > 0)) break;
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);  // the buffer ends before the handle
  // One line for the request, however many attempts it took.
  const std::string address = Trel::curl_policy::loggable_address(url);
  if (reply.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    Trel::log::warning("netvisit", "{} {} refused: the reply is longer than {} bytes", method_name(static_cast<int>(m)),
                       address, kMaxReplyBytes);
  } else if (rc != CURLE_OK) {
    Trel::log::warning("netvisit", "{} {} failed after {} attempt{}: {}", method_name(static_cast<int>(m)), address,
                       attempt, attempt == 1 ? "" : "s", error[0] ? error : curl_easy_strerror(rc));
  }
  // Handed over, not copied: a reply may be megabytes.
  std::string text = std::move(reply.text);
  text.resize(webapi::detail::up_to_nul(text).size());
  return text;
}
