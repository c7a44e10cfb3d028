/*
 * POSTs JSON and downloads files with libcurl. POSTs are serialized by one process-wide mutex and
 * retried only while the request has not gone out. A download writes to "<name>.part" and renames
 * it onto the target only after a complete, flushed transfer; any failure removes the partial
 * file.
 */
#include "foundation/request.h"

#include "foundation/curl_policy.h"
#include "foundation/deployment.h"
#include "foundation/folders.h"
#include "foundation/log.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

namespace Trel::request {

namespace {

// Held for a whole POST: one transfer at a time in the process.
std::mutex& post_mutex() {
  // A function-local static is created once, even when several threads make their first call
  // together.
  static std::mutex m;
  return m;
}

size_t append_to_string(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  // Returning the full byte count tells libcurl that everything was taken; a smaller count would
  // abort the transfer.
  return size * count;
}

struct easy_deleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct list_deleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using easy_ptr = std::unique_ptr<CURL, easy_deleter>;

// `whole` bounds the whole transfer (0: no bound).
void set_common(CURL* c, std::string_view url, std::chrono::milliseconds whole) {
  curl_easy_setopt(c, CURLOPT_URL, std::string(url).c_str());
  curl_policy::apply(c, {kConnectTimeout, whole, kNameCacheTimeout});
}

}  // namespace

reply post_for_reply(std::string_view url, std::string_view body) {
  std::lock_guard lock(post_mutex());
  reply r;
  easy_ptr c(curl_easy_init());
  if (!c) return r;
  std::unique_ptr<curl_slist, list_deleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  // CURLOPT_POSTFIELDS does not copy the data, so the text must live here until the last attempt
  // ends.
  std::string payload(body);
  set_common(c.get(), url, kTransferTimeout);
  curl_easy_setopt(c.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, payload.c_str());
  // The explicit size sends a body that contains zero bytes in full, instead of stopping at the
  // first one.
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c.get(), CURLOPT_USERAGENT, "libcurl-agent/1.0");
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &r.body);

  CURLcode rc = CURLE_OK;
  // A request that sent any bytes is never repeated, so a POST reaches the server at most once.
  // When every connect fails, the loop runs kMaxAttempts times.
  while (r.attempts < kMaxAttempts) {
    ++r.attempts;
    // Clearing the body drops any partial reply of an earlier attempt.
    r.body.clear();
    rc = curl_easy_perform(c.get());
    long sent = 0;
    curl_easy_getinfo(c.get(), CURLINFO_REQUEST_SIZE, &sent);
    r.reached = sent > 0;
    if (rc == CURLE_OK || r.reached) break;
  }
  // The status is 0 when no response arrived.
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &r.status);
  if (rc != CURLE_OK)
    log::debug("request", "POST {} failed after {} attempt(s): {}", curl_policy::loggable_address(url), r.attempts,
               curl_easy_strerror(rc));
  return r;
}

// The status and the attempt count are dropped, so a failure and an empty reply both read as "".
std::string post(std::string_view url, std::string_view body) { return post_for_reply(url, body).body; }

}  // namespace Trel::request

namespace Trel {

namespace {

struct file_sink {
  std::FILE* file = nullptr;
  std::uint64_t written = 0;
  bool too_large = false;
};

size_t write_to_file(char* data, size_t size, size_t count, void* sink) {
  auto* s = static_cast<file_sink*>(sink);
  const std::uint64_t n = std::uint64_t{size} * count;
  // written never exceeds the limit, so this subtraction cannot wrap, while written + n could
  // overflow.
  if (n > kMaxDownloadBytes - s->written) {
    s->too_large = true;
    return 0;  // libcurl ends the transfer
  }
  s->written += n;
  // fwrite counts items, so multiplying by size gives bytes. A short write makes libcurl end the
  // transfer.
  return std::fwrite(data, size, count, s->file) * size;
}

// The status line of the last response ("HTTP/1.1 302 Found"), for the log.
size_t keep_status_line(char* data, size_t size, size_t count, void* out) {
  constexpr std::size_t kLongest = 128;  // a status line is short; the rest of a long one is noise
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    auto* status = static_cast<std::string*>(out);
    // Each response overwrites the line, so the last one is kept. When no line end is found, npos
    // makes min choose kLongest.
    status->assign(line.substr(0, std::min(line.find_first_of("\r\n"), kLongest)));
  }
  return size * count;
}

// "302 Found" of a status line; the code alone when the line holds no more.
std::string status_of(const std::string& line, long code) {
  const std::size_t blank = line.find(' ');
  // "HTTP/1.1 302 Found" gives "302 Found", and "HTTP/2" alone gives the numeric code.
  return blank == std::string::npos ? std::to_string(code) : line.substr(blank + 1);
}
}  // namespace

std::string download_file(std::string_view url, std::string_view folder) {
  namespace fs = std::filesystem;
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  std::string name = get_file_name(path);
  auto target = safe_join(folder, name);
  if (name.empty() || name == "." || !target) {
    log::warning("request", "no file name in {}", curl_policy::loggable_address(url));
    return {};
  }
  std::error_code ec;
  // An existing target counts as already downloaded, and its name is returned without any request.
  if (fs::exists(fs::path(*target), ec)) return name;

  request::easy_ptr c(curl_easy_init());
  if (!c) return {};
  std::string partial = *target + ".part";
  // The "e" flag opens the file close-on-exec, so programs started later do not inherit it.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(partial.c_str(), "wbe"), &std::fclose);
  if (!out) {
    log::warning("request", "cannot write {}", partial);
    return {};
  }
  request::set_common(c.get(), url, kDownloadTimeout);
  curl_easy_setopt(c.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_LIMIT, kDownloadStallBytesPerSecond);
  curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<std::int64_t>(1, scaled(kDownloadStallTime).count() / 1000)));
  // A file that announces its length is refused before any of it is read.
  curl_easy_setopt(c.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxDownloadBytes));
  file_sink sink{out.get()};
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, write_to_file);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);
  std::string status_line;
  curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, keep_status_line);
  curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &status_line);
  CURLcode rc = curl_easy_perform(c.get());
  // fclose can fail while flushing buffered data, so its result decides success. release keeps the
  // unique_ptr from closing the file a second time.
  bool closed = std::fclose(out.release()) == 0;
  long code = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &code);
  // Only 200 brings the file. A redirect is not followed and its body (or
  // any other answer's) is kept as the file, so the log names the answer:
  // a file that later proves no torrent is then explained.
  if (rc == CURLE_OK && code != 200 && !status_line.empty()) {
    log::warning("request", "download of {} answered {}, not 200 OK: its body is kept as {}",
                 curl_policy::loggable_address(url), status_of(status_line, code), name);
  }
  // A failed flush with a successful transfer also lands here and is logged using curl's text for
  // CURLE_OK.
  if (rc != CURLE_OK || !closed) {
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      log::warning("request", "download of {} refused: longer than {} bytes", curl_policy::loggable_address(url),
                   kMaxDownloadBytes);
    } else if (rc == CURLE_HTTP_RETURNED_ERROR) {
      log::warning("request", "download of {} failed: the server answered {}", curl_policy::loggable_address(url),
                   status_of(status_line, code));
    } else {
      log::warning("request", "download of {} failed: {}", curl_policy::loggable_address(url), curl_easy_strerror(rc));
    }
    fs::remove(fs::path(partial), ec);
    return {};
  }
  // The rename replaces the target only after the transfer and the flush both succeeded.
  fs::rename(fs::path(partial), fs::path(*target), ec);
  if (ec) {
    fs::remove(fs::path(partial), ec);
    return {};
  }
  // The caller receives the bare file name, not the full path under folder.
  return name;
}

}  // namespace Trel
