/*
 * Downloads one HTTP or FTP address into a folder, writing to "<name>.part" and renaming it to the
 * final name only after a complete transfer. A small JSON resume file (address, file, size, ETag,
 * Last-Modified) lets a later Start continue the part, or find the file already done. Start checks
 * the name and folder, reads the resume file and runs Run on a worker thread; Run retries Transfer
 * with growing pauses. TransferContext binds libcurl's callbacks to one attempt: headers give the
 * validators, the first body byte decides between continuing and starting over, bodies go to the
 * part with pwrite, and progress updates the speed and aborts when stopping. Pause, Release and
 * the destructor stop the worker through StopThread; Resume starts a new one from Paused or Error.
 */
#include "download/http_fetcher.h"

#include "download/detail/curl_setup.h"
#include "download/detail/file_io.h"
#include "download/detail/kit_files.h"
#include "foundation/curl_policy.h"
#include "foundation/deployment.h"
#include "foundation/json.h"
#include "foundation/log.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace download {

namespace fs = std::filesystem;

namespace {

// Read limit passed to ReadSmallFile for the resume file.
constexpr std::size_t kMaxResumeFile = 64 * 1024;
// Attempt n waits n times this, scaled by Trel::scaled, before the next attempt.
constexpr auto kRetryPause = std::chrono::seconds(1);
// The speed is recomputed at most once per window.
constexpr auto kSpeedWindow = std::chrono::milliseconds(500);

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The address's last path segment, percent-decoded; "" when it is not a
// plain file name.
std::string FileNameOf(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  const auto scheme = path.find("://");
  if (scheme == std::string::npos) return {};
  const auto firstSlash = path.find('/', scheme + 3);
  if (firstSlash == std::string::npos) return {};
  const std::string raw = path.substr(path.rfind('/') + 1);
  std::string name;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && HexValue(raw[i + 1]) >= 0 && HexValue(raw[i + 2]) >= 0) {
      name += static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2]));
      i += 2;
    } else {
      name += raw[i];
    }
  }
  // Decoding may produce control bytes, e.g. "%0A", which disqualify the name.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return {};
  return bt::detail::IsPlainName(name) && name.size() <= 255 ? name : std::string();
}

// Only trailing CR, LF and spaces and leading spaces are stripped; tabs stay.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

bool HeaderIs(const std::string& line, const char* name, std::string& value) {
  const std::size_t n = std::strlen(name);
  // The colon must follow the name directly and the match ignores case: "etag: \"x\"\r\n" gives
  // "\"x\"", while "ETagX: y" does not match.
  if (line.size() <= n || line[n] != ':' || strncasecmp(line.c_str(), name, n) != 0) return false;
  value = Trim(line.substr(n + 1));
  return true;
}

}  // namespace

// The state of one transfer attempt, shared with libcurl's callbacks.
struct TransferContext {
  HttpFetcher* self = nullptr;
  CURL* curl = nullptr;
  int fd = -1;
  // Nonzero when the part already held bytes; Begin resets it to 0 when the server sends the whole
  // file.
  std::uint64_t offset = 0;  // where the server's bytes start in the part file
  // Body bytes written in this attempt only.
  std::uint64_t written = 0;
  bool started = false;      // the first body byte was seen
  // The total after the slash of Content-Range: "bytes 100-999/1000" gives 1000; "*" parses as 0.
  std::uint64_t rangeTotal = 0;
  std::string etag, lastModified;
  std::chrono::steady_clock::time_point speedAt = std::chrono::steady_clock::now();
  std::uint64_t speedBytes = 0;

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<TransferContext*>(user);
    const std::string line(data, size * count);
    std::string value;
    // A status line starts a new response, so values from a redirect or a 100 reply do not carry
    // over.
    if (line.rfind("HTTP/", 0) == 0) {  // a new response (after a redirect, or 100)
      t->etag.clear();
      t->lastModified.clear();
      t->rangeTotal = 0;
    } else if (HeaderIs(line, "ETag", value)) {
      t->etag = value;
    } else if (HeaderIs(line, "Last-Modified", value)) {
      t->lastModified = value;
    } else if (HeaderIs(line, "Content-Range", value)) {
      const auto slash = value.rfind('/');
      if (slash != std::string::npos) t->rangeTotal = std::strtoull(value.c_str() + slash + 1, nullptr, 10);
    }
    return size * count;
  }

  // The first body bytes: decide whether the server goes on from the part
  // or sends the whole file again.
  bool Begin() {
    // Set first, so a failing Begin is not run again by later callbacks or by Transfer.
    started = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    char* scheme = nullptr;
    curl_easy_getinfo(curl, CURLINFO_SCHEME, &scheme);
    const bool http = scheme && (strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0);
    // Status checks apply only to HTTP(S). Client errors other than 408 and 429 are fatal and end
    // the retries; 3xx and 5xx are retried.
    if (http && code >= 300) {
      self->fatal_ = code >= 400 && code < 500 && code != 408 && code != 429;
      self->SetError("HTTP status " + std::to_string(code));
      return false;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (http && code == 200 && offset > 0) {
      // The whole file again: the server ignored the range or the file changed.
      if (::ftruncate(fd, 0) != 0) return false;
      offset = 0;
    }
    // Example: a part of 100 bytes and a 206 with "bytes 100-999/1000" give 1000; a 200 with
    // length 1000 has offset 0 by now, so also 1000; an unknown length leaves 0.
    std::uint64_t total = 0;
    if (http && code == 206 && rangeTotal > 0)
      total = rangeTotal;
    else if (length >= 0)
      total = offset + static_cast<std::uint64_t>(length);
    self->size_ = total;
    self->etag_ = etag;
    self->lastModified_ = lastModified;
    self->rangeStart_ = offset;
    // Saved at once so a later run can send the validators in If-Range.
    self->WriteResumeFile();
    return true;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<TransferContext*>(user);
    const size_t n = size * count;
    // Returning fewer bytes than given makes libcurl abort the transfer with a write error.
    if (!t->started && !t->Begin()) return 0;
    for (size_t put = 0; put < n;) {
      // Loops because pwrite may write less than asked; each chunk goes to its absolute position
      // in the part.
      const ssize_t w = ::pwrite(t->fd, data + put, n - put, static_cast<off_t>(t->offset + t->written + put));
      if (w <= 0) {
        t->self->SetError("cannot write " + t->self->partPath_);
        return 0;
      }
      put += static_cast<size_t>(w);
    }
    t->written += n;
    t->self->done_ = t->offset + t->written;
    return n;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<TransferContext*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (now - t->speedAt >= kSpeedWindow) {
      const double seconds = std::chrono::duration<double>(now - t->speedAt).count();
      // Bytes per second over the window: 300000 bytes in 0.6 s give 500000.
      t->self->speed_ = static_cast<int>(static_cast<double>(t->written - t->speedBytes) / seconds);
      t->speedAt = now;
      t->speedBytes = t->written;
    }
    // A nonzero return makes libcurl abort the transfer, which is how Pause and Release interrupt
    // it.
    return t->self->Stopping() ? 1 : 0;
  }
};

HttpFetcher::HttpFetcher(const FetchRequest& request) : request_(request) {}

std::unique_ptr<HttpFetcher> HttpFetcher::Start(const FetchRequest& request, std::string& why) {
  const std::string name = FileNameOf(request.url);
  if (name.empty()) {
    why = "the address names no file";
    return nullptr;
  }
  std::error_code ec;
  // Its error is ignored; is_directory is the real check.
  fs::create_directories(request.folder, ec);
  if (!fs::is_directory(request.folder)) {
    why = "the folder cannot be made";
    return nullptr;
  }
  // Prepares libcurl globally before any handle is made.
  Trel::curl_policy::global_init();
  std::unique_ptr<HttpFetcher> f(new HttpFetcher(request));
  f->filePath_ = (fs::path(request.folder) / name).string();
  f->partPath_ = f->filePath_ + ".part";

  bool resumed = false;
  if (auto bytes = bt::detail::ReadSmallFile(request.resumeFile, kMaxResumeFile)) {
    Trel::json_document doc(std::string_view(bytes->data(), bytes->size()));
    const auto& r = doc.root();
    // A resume record counts only for the same address and target file; any other is discarded and
    // the download starts over.
    if (doc.parsed() && Trel::json::get_string(r, "url") == request.url &&
        Trel::json::get_string(r, "file") == f->filePath_) {
      f->size_ = Trel::json::get_uint64(r, "size");
      f->etag_ = Trel::json::get_string(r, "etag");
      f->lastModified_ = Trel::json::get_string(r, "lastModified");
      resumed = true;
    } else {
      Trel::log::info("download", "resume file {} belongs to another download; starting over", request.resumeFile);
    }
  }
  if (!resumed) {
    // Without a matching record the part's bytes cannot be validated, so they are dropped.
    fs::remove(f->partPath_, ec);
  } else if (f->size_ > 0 && !fs::exists(f->partPath_) && fs::exists(f->filePath_) &&
             fs::file_size(f->filePath_, ec) == f->size_) {
    // Finished in an earlier run and never released.
    f->done_ = f->size_.load();
    f->state_ = FetchState::Finished;
    return f;
  }
  f->WriteResumeFile();
  // The thread holds a raw pointer; the destructor joins it through StopThread, so it never
  // outlives the fetcher.
  f->thread_ = std::thread([p = f.get()] { p->Run(); });
  return f;
}

HttpFetcher::~HttpFetcher() { StopThread(); }

void HttpFetcher::SetError(std::string text) {
  std::lock_guard lock(errorMutex_);
  error_ = std::move(text);
}

// The lock serializes stopping with Resume, which replaces thread_.
void HttpFetcher::StopThread() {
  std::lock_guard lock(threadMutex_);
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void HttpFetcher::Run() {
  try {
    // A success renames the part; a stop leaves the state Paused; a fatal error or a rename
    // failure falls through to Error.
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      if (Transfer()) {
        std::error_code ec;
        fs::rename(partPath_, filePath_, ec);
        if (ec) {
          SetError("cannot rename " + partPath_);
          break;
        }
        state_ = FetchState::Finished;
        return;
      }
      if (Stopping()) {
        state_ = FetchState::Paused;
        return;
      }
      if (fatal_) break;
      if (attempt < kAttempts) {
        // Waits 1 s after the first failure and 2 s after the second (before scaling), checking
        // for a stop every 50 ms.
        for (auto waited = std::chrono::milliseconds(0); waited < Trel::scaled(kRetryPause * attempt) && !Stopping();
             waited += std::chrono::milliseconds(50))
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (Stopping()) {
        state_ = FetchState::Paused;
        return;
      }
    }
  } catch (const std::exception& e) {
    SetError(e.what());
  }
  Trel::log::warning("download", "download of {} failed: {}", request_.url, ErrorText());
  state_ = FetchState::Error;
}

bool HttpFetcher::Transfer() {
  // Opened without truncation: its current size is the resume point.
  bt::detail::Fd fd(::open(partPath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (fd.fd < 0) {
    SetError("cannot open " + partPath_);
    return false;
  }
  struct stat st {};
  ::fstat(fd.fd, &st);
  std::uint64_t have = static_cast<std::uint64_t>(st.st_size);
  // A part already of the recorded size is complete and needs no request.
  if (size_ > 0 && have == size_) return true;  // complete before a kill
  // A part larger than the known size cannot be continued, so it starts from zero.
  if (size_ > 0 && have > size_) {
    if (::ftruncate(fd.fd, 0) != 0) return false;
    have = 0;
  }
  done_ = have;

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return false;
  TransferContext t;
  t.self = this;
  t.curl = curl.get();
  t.fd = fd.fd;
  t.offset = have;
  bt::detail::ConfigureDownload(curl.get());
  curl_easy_setopt(curl.get(), CURLOPT_URL, request_.url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &TransferContext::OnHeader);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &TransferContext::OnBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &TransferContext::OnProgress);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &t);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  if (have > 0) {
    // A plain range, not libcurl's resume: a server answering 200 (a changed
    // file) is then taken whole instead of failing the transfer.
    const std::string range = std::to_string(have) + "-";
    curl_easy_setopt(curl.get(), CURLOPT_RANGE, range.c_str());
    // Only the same file may go on: a changed one comes whole.
    const std::string validator = !etag_.empty() ? etag_ : lastModified_;
    // ETag is preferred over Last-Modified; with neither, a plain range is sent.
    if (!validator.empty()) headers.reset(curl_slist_append(nullptr, ("If-Range: " + validator).c_str()));
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  }
  rangeStart_ = have;
  const CURLcode rc = curl_easy_perform(curl.get());
  speed_ = 0;
  long code = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code);
  // The body callback never ran. A 416 with a complete part is success; other errors fail the
  // attempt, and 416 empties the part so the next attempt starts at 0. Otherwise the file is empty
  // and Begin records size 0.
  if (rc == CURLE_OK && !t.started) {
    // No body at all: an empty file, or a range past the end.
    if (code == 416 && size_ > 0 && have == size_) return true;
    if (code >= 400) {
      SetError("HTTP status " + std::to_string(code));
      if (code == 416 && ::ftruncate(fd.fd, 0) != 0) SetError("cannot truncate " + partPath_);
      return false;
    }
    if (!t.Begin()) return false;
  }
  if (rc != CURLE_OK) {
    // An error already set, such as an HTTP status from Begin or a write failure, is more precise
    // than curl's text and is kept; a stop sets none.
    if (!Stopping() && ErrorText().empty()) SetError(curl_easy_strerror(rc));
    return false;
  }
  // With a known size, fewer bytes than expected mean the connection ended early.
  if (size_ > 0 && done_ != size_) {
    SetError("the transfer ended early");
    return false;
  }
  // No fsync of the whole file: a kill leaves the bytes in the page cache,
  // and the callers check the file's digest before they use it.
  size_ = done_.load();
  WriteResumeFile();
  return true;
}

void HttpFetcher::WriteResumeFile() {
  // An empty resume path turns the record off.
  if (request_.resumeFile.empty()) return;
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("url");
  w.String(request_.url.c_str(), static_cast<rapidjson::SizeType>(request_.url.size()));
  w.Key("file");
  w.String(filePath_.c_str(), static_cast<rapidjson::SizeType>(filePath_.size()));
  w.Key("size");
  w.Uint64(size_.load());
  w.Key("etag");
  w.String(etag_.c_str(), static_cast<rapidjson::SizeType>(etag_.size()));
  w.Key("lastModified");
  w.String(lastModified_.c_str(), static_cast<rapidjson::SizeType>(lastModified_.size()));
  w.EndObject();
  if (!bt::detail::WriteFileAtomically(request_.resumeFile, buf.GetString(), buf.GetSize()))
    Trel::log::warning("download", "resume file {} could not be written", request_.resumeFile);
}

// Only a running download pauses. Run may end as Finished or Error while the thread stops, so only
// a state still Pausing becomes Paused.
void HttpFetcher::Pause() {
  if (state_ != FetchState::Downloading) return;
  state_ = FetchState::Pausing;
  StopThread();
  if (state_ == FetchState::Pausing) state_ = FetchState::Paused;
}

void HttpFetcher::Resume() {
  const FetchState s = state_;
  // Joins the finished old thread and clears stop, fatal and error text before the new run.
  if (s != FetchState::Paused && s != FetchState::Error) return;
  std::lock_guard lock(threadMutex_);
  if (thread_.joinable()) thread_.join();
  stop_ = false;
  fatal_ = false;
  SetError({});
  state_ = FetchState::Downloading;
  thread_ = std::thread([this] { Run(); });
}

void HttpFetcher::Release(FetchRelease how) {
  StopThread();
  if (state_ == FetchState::Downloading || state_ == FetchState::Pausing) state_ = FetchState::Paused;
  std::error_code ec;
  // Keep drops the resume record only for a finished file; KeepFile always drops it and leaves
  // file and part; DeleteFiles removes all three.
  switch (how) {
    case FetchRelease::Keep:
      if (state_ == FetchState::Finished) fs::remove(request_.resumeFile, ec);
      break;
    case FetchRelease::KeepFile:
      fs::remove(request_.resumeFile, ec);
      break;
    case FetchRelease::DeleteFiles:
      fs::remove(filePath_, ec);
      fs::remove(partPath_, ec);
      fs::remove(request_.resumeFile, ec);
      break;
  }
}

float HttpFetcher::PercentDone() const {
  if (state_ == FetchState::Finished) return 100.0f;
  const std::uint64_t size = size_;
  // Example: 250 of 1000 bytes gives 25; an unknown size gives 0.
  return size ? static_cast<float>(100.0 * static_cast<double>(done_.load()) / static_cast<double>(size)) : 0.0f;
}

std::string HttpFetcher::ErrorText() const {
  std::lock_guard lock(errorMutex_);
  return error_;
}

}  // namespace download
