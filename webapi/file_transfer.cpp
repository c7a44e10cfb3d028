/*
 * Uploads a file as a multipart form to the document service and downloads a URL to a file, both
 * through libcurl with the same connect timeout and stall limit. Each reports progress to the
 * caller's callback as a fraction. An upload keeps the service's reply in memory, capped at 1 MiB,
 * and returns it, or an empty string on failure. A download writes to a ".part" file beside the
 * target, flushes it to disk and renames it into place only when every step succeeded.
 */
#include "webapi/file_transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "foundation/curl_policy.h"
#include "foundation/deployment.h"
#include "foundation/scope_guard.h"
#include "webapi/detail/write_all.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 30s;
constexpr auto kStallTime = 60s;
constexpr std::size_t kMaxReply = 1 << 20;  // replies of the document service are short texts

// This is the write data of a download: the open part file and whether a write to it failed, which
// tells a disk error apart from a transfer error.
struct download_state {
  int fd = -1;
  CURL* curl = nullptr;
  bool write_failed = false;
};

// Upload progress is used once an upload size is known. The fraction is clamped to 1 and is 0
// while the total is unknown, and returning 0 lets the transfer go on.
int report_progress(void* data, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  const auto* progress = static_cast<const TransferProgress*>(data);
  if (progress == nullptr || !*progress) return 0;
  const bool upload = ultotal > 0;
  const curl_off_t total = upload ? ultotal : dltotal;
  const curl_off_t now = upload ? ulnow : dlnow;
  (*progress)(total > 0 ? static_cast<float>(std::min(now, total)) / static_cast<float>(total) : 0.0f);
  return 0;
}

std::size_t keep_reply(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<std::string*>(user);
  const std::size_t bytes = size * count;
  // Returning fewer bytes than were given makes libcurl abort with a write error: 1048000 bytes
  // held plus 1000 new exceed 1048576 and end the upload.
  if (reply->size() + bytes > kMaxReply) return 0;
  reply->append(data, bytes);
  return bytes;
}

std::size_t write_file(char* data, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<download_state*>(user);
  const std::size_t bytes = size * count;
  // A failed write aborts the transfer the same way; the flag records that the file was the cause.
  if (!webapi::detail::write_all(s->fd, data, bytes)) {
    s->write_failed = true;
    return 0;
  }
  return bytes;
}

void apply_limits(CURL* curl) {
  Trel::curl_policy::apply(curl, {kConnectTimeout});
  // The transfer is aborted when it averages under 1 byte per second for the stall time. That time
  // is the scaled stall time's count divided by 1000, kept at least 1.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(Trel::scaled(kStallTime).count() / 1000)));
}

}  // namespace

std::string DocumentServiceUrl() {
  std::string url = Trel::deployment::instance().get(Trel::keys::DocumentServiceUrl);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string CurlUploadFile(const std::string& path, const FormFields& fields, const TransferProgress& progress) {
  std::string reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return reply;
  // The guards run in reverse order: the headers are freed first, then the form, then the handle.
  auto free_curl = Trel::scope_guard([&] { curl_easy_cleanup(curl); });
  curl_mime* form = curl_mime_init(curl);
  auto free_form = Trel::scope_guard([&] { curl_mime_free(form); });
  const auto add_text = [form](const char* name, const std::string& value) {
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, name);
    curl_mime_data(part, value.data(), value.size());
  };
  curl_mimepart* file = curl_mime_addpart(form);
  curl_mime_name(file, "file");
  // If the file cannot be attached, an empty reply is returned before any request is made.
  if (curl_mime_filedata(file, path.c_str()) != CURLE_OK) return reply;
  add_text("filename", std::filesystem::path(path).filename().string());
  for (const auto& [name, value] : fields) add_text(name.c_str(), value);
  add_text("submit", "Submit");

  // An empty "Expect:" header stops libcurl from sending Expect: 100-continue and waiting for the
  // server's go-ahead before the body.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  auto free_headers = Trel::scope_guard([&] { curl_slist_free_all(headers); });
  apply_limits(curl);
  const std::string url = DocumentServiceUrl() + "/upload.aspx";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, report_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &progress);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_reply);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  if (const CURLcode rc = curl_easy_perform(curl); rc != CURLE_OK) {
    std::fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(rc));
    // A failed transfer, including one stopped by the reply cap, returns an empty string even if
    // part of a reply arrived.
    reply.clear();
  }
  return reply;
}

bool CurlDownloadFile(const std::string& url, const std::string& path, const TransferProgress& progress) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  auto free_curl = Trel::scope_guard([&] { curl_easy_cleanup(curl); });
  const std::string part = path + ".part";
  download_state state;
  // O_TRUNC discards a stale part file left by an earlier attempt; mode 0600 gives read and write
  // access to the owner alone.
  state.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (state.fd < 0) return false;
  state.curl = curl;
  apply_limits(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "libcurl-agent/1.0");
  // HTTP error statuses fail the transfer instead of being saved as the file.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, report_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &progress);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_file);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) std::fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(rc));
  // The fsync makes sure the data is on disk before the file takes its final name.
  bool ok = rc == CURLE_OK && !state.write_failed && ::fsync(state.fd) == 0;
  // A failing close also counts as a failure.
  if (::close(state.fd) != 0) ok = false;
  std::error_code ec;
  if (ok) {
    // The rename replaces any existing file at the target path.
    std::filesystem::rename(part, path, ec);
    ok = !ec;
  }
  // On any failure the part file is removed and the target is left as it was.
  if (!ok) std::filesystem::remove(part, ec);
  return ok;
}
