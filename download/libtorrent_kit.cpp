#include "download/libtorrent_kit.h"

#include "download/detail/kit_files.h"
#include "download/detail/pread_hash_disk_io.h"
#include "foundation/log.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/aux_/session_impl.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace bt {

namespace fs = std::filesystem;

namespace {

constexpr auto kAlertWait = std::chrono::milliseconds(250);
constexpr auto kRelocationScan = std::chrono::seconds(1);
constexpr auto kRemoveWait = std::chrono::seconds(10);
constexpr auto kPriorityWait = std::chrono::seconds(2);
// How long a new downloader waits for its first source before it starts without one.
constexpr auto kSourceWait = std::chrono::milliseconds(200);

// One downloader. The fields after `mutex` are shared with the alert thread.
struct Download {
  KitHandle id = 0;
  lt::torrent_handle handle;
  std::shared_ptr<const lt::torrent_info> ti;  // with the root folder renamed
  std::string saveFolder;
  std::string statusFile;
  std::atomic<int> savesPending{0};
  std::atomic<bool> keepStatus{true};  // false once released with the status file dropped
  std::atomic<int> replaceResult{static_cast<int>(ReplaceResult::Failed)};
  std::atomic<bool> stopReplace{false};
  std::thread replaceThread;
  // Its files are not checked until its owner adds a source, resumes or
  // pauses it (or kSourceWait has passed), so that its web seeds are there
  // when the check ends: libtorrent connects the web seeds a torrent has
  // as it starts at once, one added to a running torrent only at its next
  // once-a-second round, which made a new download wait up to a second
  // for its first request.
  std::atomic<bool> held{false};
  std::shared_ptr<detail::CheckGate> gate;
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();

  std::mutex mutex;
  RelocationCallback relocated;
  HttpErrorCallback httpError;
  std::map<std::string, std::string> seeds;  // web seed as added -> as given to libtorrent
  std::set<std::string> known;  // every web seed address libtorrent has listed
  std::vector<lt::download_priority_t> pendingPriorities;
  bool prioritiesSet = false;  // a file priority was set since the last apply
  std::string lastError;
  std::map<std::string, std::int64_t> httpSeen;  // web seed connection -> bytes counted
  std::uint64_t httpBytes = 0;
  // Web seed servers (by address) whose connection was seen to deliver
  // data: such a connection lost is one that served and then sat idle (the
  // server closed it, or the kit's time-out did), not a failing source. By
  // address, since the kit gives a web seed's connections no peer id of
  // their own; the mark goes with the connection's end, so the next
  // connection's failure is named.
  std::set<lt::tcp::endpoint> served;
};

// The most served seed addresses a download remembers: one is forgotten
// when its connection ends, so only ends the kit never told of add up.
constexpr std::size_t kMaxServedSeeds = 256;

// The cores the process may run on (its affinity, which taskset, cgroups or
// a container narrow), at least one.
int AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0)
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::max(1, CPU_COUNT(&set));
}

lt::settings_pack MakeSettings(const KitSettings& s) {
  lt::settings_pack p;
  p.set_str(lt::settings_pack::listen_interfaces, s.listenInterface + ":" + std::to_string(s.listenPort));
  p.set_bool(lt::settings_pack::enable_dht, s.enableDht);
  p.set_bool(lt::settings_pack::enable_lsd, s.enableLocalDiscovery);
  p.set_bool(lt::settings_pack::enable_upnp, s.enablePortMapping);
  p.set_bool(lt::settings_pack::enable_natpmp, s.enablePortMapping);
  p.set_bool(lt::settings_pack::enable_outgoing_utp, s.enableUtp);
  p.set_bool(lt::settings_pack::enable_incoming_utp, s.enableUtp);
  p.set_int(lt::settings_pack::connections_limit, s.maxTotalConnections);
  // Measured on loopback web seeds: a deeper disk queue, and large send
  // buffers on the serving side, beat the defaults by a third or more.
  p.set_int(lt::settings_pack::max_queued_disk_bytes, std::max(s.diskCacheMegabytes, 1) << 20);
  // Received blocks are written by the kit's own writer (see
  // pread_hash_disk_io.h); libtorrent's threads check, move, and write what
  // the writer leaves to them, through pwrite instead of into memory-mapped
  // files (no page fault on every new page of the file). Two threads, not
  // four: writes to one file take the file's lock in turn.
  // Pools are sized from the cores this process may run on (taskset, a
  // container), not the machine's: the network thread and the writer each
  // keep a core busy while downloading, and pieces are hashed on the rest,
  // by at most four threads (enough for a loopback seed); of a pool of two
  // or more, one serves the peers' reads instead. Hashers beyond the cores
  // left only take turns with the threads that move the data.
  const int cores = AllowedCores();
  p.set_int(lt::settings_pack::aio_threads, std::min(2, cores));
  p.set_int(lt::settings_pack::disk_write_mode, lt::settings_pack::always_pwrite);
  p.set_int(lt::settings_pack::hashing_threads, std::clamp(cores - 2, 1, 4));
  // libtorrent connects to the peers it has learnt of (from a tracker, or
  // given) on its tick: at the default half second, a 1 GiB download peer
  // to peer on loopback spent a fifth of its time waiting for the first
  // connection. A tenth of a second also spreads a rate limit's quota finer.
  p.set_int(lt::settings_pack::tick_interval, 100);
  // A serving session reads up to 16 MiB of what a peer has asked for ahead
  // of sending it, from the first request on: libtorrent otherwise scales
  // that with the upload rate it has measured, and a 1 GiB download peer to
  // peer on loopback (4 MiB at first) took a fifth longer, crawling at the
  // start and stalling at times. What a peer has asked for bounds it.
  p.set_int(lt::settings_pack::send_buffer_watermark, 16 << 20);
  p.set_int(lt::settings_pack::send_buffer_low_watermark, 16 << 20);
  // Several peers of one machine (tests, a LAN behind one address).
  p.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  p.set_int(lt::settings_pack::alert_mask, static_cast<int>(static_cast<std::uint32_t>(
                                               lt::alert_category::error | lt::alert_category::status |
                                               lt::alert_category::storage | lt::alert_category::peer |
                                               lt::alert_category::connect)));
  p.set_int(lt::settings_pack::alert_queue_size, 10000);
  // A failed web seed is asked again within the time the task engine gives
  // a download without data (download/source_watch.h).
  p.set_int(lt::settings_pack::urlseed_wait_retry,
            static_cast<int>(std::max<std::chrono::seconds::rep>(1, s.webSeedRetry.count())));
  // A seed that accepts and stays silent is dropped, and named, within it too.
  p.set_int(lt::settings_pack::urlseed_timeout,
            static_cast<int>(std::max<std::chrono::seconds::rep>(1, s.webSeedTimeout.count())));
  // Nothing names this program to the world beyond the protocol's needs.
  p.set_str(lt::settings_pack::user_agent, "Ravo");
  return p;
}

// The host and port of a seed address ("http://host:port/..."; a bracketed
// IPv6 host loses its brackets; the scheme's port when none is given).
std::pair<std::string, int> SeedHostPort(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  const std::string authority = url.substr(scheme + 3, url.find('/', scheme + 3) - (scheme + 3));
  const auto at = authority.rfind('@');
  std::string hostPort = at == std::string::npos ? authority : authority.substr(at + 1);
  int port = url.compare(0, scheme, "https") == 0 ? 443 : url.compare(0, scheme, "ftp") == 0 ? 21 : 80;
  const auto close = hostPort.find(']');
  const auto colon = hostPort.rfind(':');
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    port = std::atoi(hostPort.c_str() + colon + 1);
    hostPort.resize(colon);
  }
  if (!hostPort.empty() && hostPort.front() == '[' && hostPort.back() == ']') hostPort = hostPort.substr(1, hostPort.size() - 2);
  return {hostPort, port};
}

// The seed address (as given to libtorrent) a connection to `ep` belongs
// to: same port, and the same address when the seed names one; "" when no
// seed fits.
std::string SeedAt(const std::map<std::string, std::string>& seeds, const lt::tcp::endpoint& ep) {
  for (const auto& [url, given] : seeds) {
    const auto [host, port] = SeedHostPort(given);
    if (port != ep.port()) continue;
    lt::error_code ec;
    const auto address = lt::make_address(host, ec);
    if (ec || address == ep.address()) return given;
  }
  return {};
}

// Whether a web seed's reply status ("404 Not Found") is an HTTP status.
bool IsHttpStatus(const char* status) {
  const int code = std::atoi(status);
  return code >= 100 && code <= 599;
}

// Whether a lost connection is the source's failure, not the kit's own
// doing (a torrent paused, removed or finished, a connection dropped to
// make room, a redirect followed) nor an HTTP answer (told by
// url_seed_alert): what the network or the server did, and the kit's time-
// outs and refusals of what the server sent. A server that closes a
// connection is within its rights (a keep-alive connection it has served
// long enough, or an idle one): the kit connects again.
bool IsSourceFailure(const lt::error_code& ec) {
  if (!ec || ec == boost::asio::error::operation_aborted || ec == boost::asio::error::eof ||
      ec.category() == lt::http_category())
    return false;
  if (ec.category() != lt::libtorrent_category()) return true;
  return ec == lt::errors::timed_out || ec == lt::errors::timed_out_inactivity ||
         ec == lt::errors::http_parse_error || ec == lt::errors::invalid_range;
}

KitState MapState(const lt::torrent_status& st) {
  // libtorrent answers a write the disk refuses (full, read-only, file too
  // large) by upload mode, not by an error: the download would stand still
  // at its percent, unnoticed, for the ten minutes before libtorrent tries
  // writing again. The kit never asks for upload mode itself.
  if (st.errc || (st.flags & lt::torrent_flags::upload_mode)) return KitState::Error;
  switch (st.state) {
    case lt::torrent_status::checking_files:
    case lt::torrent_status::checking_resume_data: return KitState::Checking;
    case lt::torrent_status::downloading_metadata: return KitState::FetchingMetadata;
    case lt::torrent_status::finished: return KitState::Finished;
    case lt::torrent_status::seeding: return KitState::Seeding;
    case lt::torrent_status::downloading:
      return (st.flags & lt::torrent_flags::paused) ? KitState::Paused : KitState::Downloading;
    default: return KitState::Queued;
  }
}

// A downloader held for its first source has its files checked, and starts.
void Go(Download& d) {
  if (d.held.exchange(false)) d.gate->Release(d.ti->info_hashes().get_best());
}

// libtorrent's disk back end, with downloaded pieces hashed through pread.
lt::session_params MakeSessionParams(const KitSettings& s, const std::shared_ptr<detail::CheckGate>& gate) {
  lt::session_params params(MakeSettings(s));
  params.disk_io_constructor = detail::PreadHashDiskIo(gate);
  return params;
}

}  // namespace

struct LibtorrentKit::Impl {
  explicit Impl(const KitSettings& s) : session(MakeSessionParams(s, gate)) {
    // Rate limits apply to local peers too: one peer class for every address.
    lt::ip_filter classes;
    classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"),
                     1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
    classes.add_rule(lt::make_address("::"), lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
                     1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
    session.set_peer_class_filter(classes);
    TrustCaBundle(s.caBundle);
    alerts = std::thread([this] { AlertLoop(); });
  }

  // libtorrent verifies HTTPS seeds and trackers against the system's
  // authorities only and has no setting for more: the deployment's CA goes
  // into the session's client TLS context, before any connection uses it.
  void TrustCaBundle(const std::string& caBundle) {
    if (caBundle.empty()) return;
    auto impl = session.native_handle();
    lt::error_code ec;
    auto* ctx = impl ? static_cast<lt::aux::session_interface&>(*impl).ssl_ctx() : nullptr;
    if (ctx) ctx->load_verify_file(caBundle, ec);
    if (ec) Trel::log::warning("download", "CA bundle {} not loaded for HTTPS seeds: {}", caBundle, ec.message());
  }

  std::shared_ptr<Download> Find(KitHandle h) {
    std::lock_guard lock(mutex);
    auto it = downloads.find(h);
    return it == downloads.end() ? nullptr : it->second;
  }
  std::shared_ptr<Download> FindByTorrent(const lt::torrent_handle& th) {
    std::lock_guard lock(mutex);
    for (auto& [id, d] : downloads)
      if (d->handle == th) return d;
    for (auto& d : retired)
      if (d->handle == th) return d;
    return nullptr;
  }

  void AlertLoop();
  void OnAlert(lt::alert* a);
  // Starts the downloaders that waited kSourceWait for a source in vain.
  void StartHeld() {
    std::vector<std::shared_ptr<Download>> due;
    {
      std::lock_guard lock(mutex);
      const auto now = std::chrono::steady_clock::now();
      for (auto& [id, d] : downloads)
        if (d->held && now - d->created >= kSourceWait) due.push_back(d);
    }
    for (auto& d : due) Go(*d);
  }
  void ScanRelocations();
  void StopReplace(Download& d) {
    d.stopReplace = true;
    if (d.replaceThread.joinable()) d.replaceThread.join();
    d.stopReplace = false;
  }

  std::shared_ptr<detail::CheckGate> gate = std::make_shared<detail::CheckGate>();
  lt::session session;
  std::mutex mutex;  // guards downloads, retired, next
  std::map<KitHandle, std::shared_ptr<Download>> downloads;
  std::vector<std::shared_ptr<Download>> retired;  // released, a status file still being written
  KitHandle next = 1;
  std::atomic<bool> stopping{false};
  std::atomic<bool> shutDown{false};
  std::mutex listenerMutex;  // held while the listener runs: clearing it waits for a call in progress
  ChangeListener listener;
  std::thread alerts;
};

void LibtorrentKit::Impl::AlertLoop() {
  auto lastScan = std::chrono::steady_clock::now();
  while (!stopping) {
    try {
      session.wait_for_alert(kAlertWait);
      std::vector<lt::alert*> batch;
      session.pop_alerts(&batch);
      for (lt::alert* a : batch) OnAlert(a);
      StartHeld();
      if (std::chrono::steady_clock::now() - lastScan >= kRelocationScan) {
        ScanRelocations();
        lastScan = std::chrono::steady_clock::now();
      }
      std::lock_guard lock(mutex);
      std::erase_if(retired, [](const auto& d) { return d->savesPending <= 0; });
    } catch (const std::exception& e) {
      Trel::log::error("download", "BitTorrent alert thread: {}", e.what());
    }
  }
}

void LibtorrentKit::Impl::OnAlert(lt::alert* a) {
  if (lt::alert_cast<lt::torrent_finished_alert>(a)) {
    std::lock_guard lock(listenerMutex);
    if (listener) listener();
  }
  if (auto* r = lt::alert_cast<lt::save_resume_data_alert>(a)) {
    if (auto d = FindByTorrent(r->handle)) {
      if (d->keepStatus && !d->statusFile.empty()) {
        auto buf = lt::write_resume_data_buf(r->params);
        if (!detail::WriteFileAtomically(d->statusFile, buf.data(), buf.size()))
          Trel::log::warning("download", "status file {} could not be written", d->statusFile);
      }
      --d->savesPending;
    }
  } else if (auto* f = lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
    if (auto d = FindByTorrent(f->handle)) --d->savesPending;
  } else if (auto* u = lt::alert_cast<lt::url_seed_alert>(a)) {
    auto d = FindByTorrent(u->handle);
    if (!d) return;
    HttpError e;
    e.url = u->server_url();
    if (u->error) {
      e.message = u->error.message();
    } else if (IsHttpStatus(u->error_message())) {
      e.response = u->error_message();
      e.message = e.response;
    } else {
      // libtorrent reads a reply whose first line is no HTTP status line as
      // status 0 ("0 "): bytes that are not HTTP.
      e.message = lt::error_code(lt::errors::http_parse_error).message();
    }
    HttpErrorCallback cb;
    {
      std::lock_guard lock(d->mutex);
      cb = d->httpError;
    }
    if (cb) cb(e);
  } else if (auto* pd = lt::alert_cast<lt::peer_disconnected_alert>(a)) {
    // A seed that fails below HTTP (it cannot be reached, resets the
    // connection, stays silent, or its certificate is refused) gives no
    // url_seed_alert, only a lost connection: without this the download
    // would sit still with nothing said of it.
    auto d = FindByTorrent(pd->handle);
    if (!d) return;
    HttpError e;
    HttpErrorCallback cb;
    {
      std::lock_guard lock(d->mutex);
      if (d->served.erase(pd->endpoint) > 0 || !IsSourceFailure(pd->error)) return;
      e.url = SeedAt(d->seeds, pd->endpoint);
      cb = d->httpError;
    }
    if (e.url.empty()) return;
    e.message = pd->error.message();
    if (cb) cb(e);
  } else if (auto* fe = lt::alert_cast<lt::file_error_alert>(a)) {
    if (auto d = FindByTorrent(fe->handle)) {
      std::lock_guard lock(d->mutex);
      d->lastError = fe->error.message() + ": " + fe->filename();
    }
  } else if (auto* te = lt::alert_cast<lt::torrent_error_alert>(a)) {
    if (auto d = FindByTorrent(te->handle)) {
      std::lock_guard lock(d->mutex);
      d->lastError = te->error.message();
    }
  }
}

// libtorrent follows a web seed's redirect itself and lists the new address
// among the torrent's web seeds: an address this kit never added is the sign.
void LibtorrentKit::Impl::ScanRelocations() {
  std::vector<std::shared_ptr<Download>> all;
  {
    std::lock_guard lock(mutex);
    for (auto& [id, d] : downloads) all.push_back(d);
  }
  for (auto& d : all) {
    auto now = d->handle.url_seeds();
    RelocationCallback cb;
    {
      std::lock_guard lock(d->mutex);
      for (const auto& url : now)
        if (d->known.insert(url).second) cb = d->relocated;
    }
    if (cb) cb();
  }
}

LibtorrentKit::LibtorrentKit(const KitSettings& settings) : impl_(std::make_unique<Impl>(settings)) {}

LibtorrentKit::~LibtorrentKit() { Shutdown(); }

int LibtorrentKit::ListenPort() const { return impl_->session.listen_port(); }

void LibtorrentKit::ConnectPeer(KitHandle h, const std::string& address, int port) {
  if (auto d = impl_->Find(h)) {
    lt::error_code ec;
    auto ip = lt::make_address(address, ec);
    if (!ec) d->handle.connect_peer(lt::tcp::endpoint(ip, static_cast<std::uint16_t>(port)));
    Go(*d);
  }
}

void LibtorrentKit::SetDownloadSpeedLimit(int bytesPerSecond) {
  lt::settings_pack p;
  p.set_int(lt::settings_pack::download_rate_limit, std::max(bytesPerSecond, 0));
  impl_->session.apply_settings(std::move(p));
}

void LibtorrentKit::SetUploadSpeedLimit(int bytesPerSecond) {
  lt::settings_pack p;
  p.set_int(lt::settings_pack::upload_rate_limit, std::max(bytesPerSecond, 0));
  impl_->session.apply_settings(std::move(p));
}

void LibtorrentKit::SetMaxTotalConnections(int count) {
  lt::settings_pack p;
  p.set_int(lt::settings_pack::connections_limit, std::max(count, 2));
  impl_->session.apply_settings(std::move(p));
}

void LibtorrentKit::SetMaxHalfOpenConnections(int) {}

void LibtorrentKit::SetProxy(const ProxySettings& proxy) {
  lt::settings_pack p;
  if (proxy.host.empty()) {
    p.set_int(lt::settings_pack::proxy_type, lt::settings_pack::none);
  } else {
    p.set_int(lt::settings_pack::proxy_type,
              proxy.user.empty() ? lt::settings_pack::http : lt::settings_pack::http_pw);
    p.set_str(lt::settings_pack::proxy_hostname, proxy.host);
    p.set_int(lt::settings_pack::proxy_port, proxy.port);
    p.set_str(lt::settings_pack::proxy_username, proxy.user);
    p.set_str(lt::settings_pack::proxy_password, proxy.password);
    // The proxy is for HTTP seeds: peers and trackers keep their own route.
    p.set_bool(lt::settings_pack::proxy_peer_connections, false);
    p.set_bool(lt::settings_pack::proxy_tracker_connections, false);
  }
  impl_->session.apply_settings(std::move(p));
}

void LibtorrentKit::SetChangeListener(ChangeListener listener) {
  std::lock_guard lock(impl_->listenerMutex);
  impl_->listener = std::move(listener);
}

void LibtorrentKit::Shutdown() {
  if (impl_->shutDown.exchange(true)) return;
  std::vector<std::shared_ptr<Download>> all;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& [id, d] : impl_->downloads) all.push_back(d);
    impl_->downloads.clear();
  }
  for (auto& d : all) {
    impl_->StopReplace(*d);
    Go(*d);
  }
  impl_->stopping = true;
  if (impl_->alerts.joinable()) impl_->alerts.join();
  impl_->session.abort();
}

KitHandle LibtorrentKit::CreateDownloader(const DownloaderParams& params) {
  if (impl_->shutDown || params.saveFolder.empty()) return 0;
  if (!params.rootName.empty() && !detail::IsPlainName(params.rootName)) {
    Trel::log::warning("download", "refused root folder name \"{}\"", params.rootName);
    return 0;
  }
  std::string why;
  auto ti = detail::LoadTorrent(params.torrentPath, kMaxTorrentBytes, why);
  if (!ti) {
    Trel::log::warning("download", "torrent {} refused: {}", params.torrentPath, why);
    return 0;
  }
  if (!params.rootName.empty()) detail::RenameRoot(*ti, params.rootName);

  lt::add_torrent_params atp;
  if (!params.statusFile.empty()) {
    if (auto saved = detail::ReadStatusFile(params.statusFile, kMaxTorrentBytes, ti->info_hashes()))
      atp = std::move(*saved);
  }
  atp.ti = ti;
  atp.save_path = params.saveFolder;
  detail::DropOutsideFields(atp);
  // Paused, but only once the files on disk are checked: a check started
  // paused still learns which pieces are there.
  if (params.startPaused) atp.flags |= lt::torrent_flags::stop_when_ready;
  if (!params.pieceMask.empty()) {
    atp.piece_priorities.assign(static_cast<std::size_t>(ti->num_pieces()), lt::dont_download);
    for (std::size_t i = 0; i < atp.piece_priorities.size() && i < params.pieceMask.size(); ++i)
      if (params.pieceMask[i] == 0) atp.piece_priorities[i] = lt::default_priority;
  }
  // libtorrent hands back the handle it already holds for an info hash: the
  // new downloader would report the other one's files (in another folder)
  // as its own. The session's one torrent per info hash is one downloader.
  atp.flags |= lt::torrent_flags::duplicate_is_error;
  std::error_code dirError;
  fs::create_directories(params.saveFolder, dirError);

  auto d = std::make_shared<Download>();
  d->ti = ti;
  d->saveFolder = params.saveFolder;
  d->statusFile = params.statusFile;
  d->pendingPriorities.assign(static_cast<std::size_t>(ti->num_files()), lt::default_priority);
  d->gate = impl_->gate;
  // Checked and added under the kit's lock, so that two starts of one
  // torrent at once cannot both pass.
  std::lock_guard lock(impl_->mutex);
  for (const auto& [id, other] : impl_->downloads) {
    if (other->ti->info_hashes() != ti->info_hashes()) continue;
    Trel::log::warning("download", "torrent {} not started: downloader {} already holds it, saving into {}",
                       params.torrentPath, id, other->saveFolder);
    return 0;
  }
  // Held for its first source, unless it starts paused (then nothing
  // connects before its owner resumes it, which finds the sources there).
  d->held = !params.startPaused;
  if (d->held) impl_->gate->Hold(ti->info_hashes().get_best());
  lt::error_code ec;
  d->handle = impl_->session.add_torrent(std::move(atp), ec);
  if (ec) {
    Go(*d);
    Trel::log::warning("download", "torrent {} not started: {}", params.torrentPath, ec.message());
    return 0;
  }
  d->id = impl_->next++;
  impl_->downloads[d->id] = d;
  return d->id;
}

void LibtorrentKit::SetCallbacks(KitHandle h, RelocationCallback relocated, HttpErrorCallback httpError) {
  if (auto d = impl_->Find(h)) {
    std::lock_guard lock(d->mutex);
    d->relocated = std::move(relocated);
    d->httpError = std::move(httpError);
  }
}

void LibtorrentKit::SetMaxSessionsPerHttpSource(KitHandle, int) {}

int LibtorrentKit::GetFileCount(KitHandle h) {
  auto d = impl_->Find(h);
  return d ? d->ti->num_files() : 0;
}

std::string LibtorrentKit::GetFilePath(KitHandle h, int index) {
  auto d = impl_->Find(h);
  if (!d || index < 0 || index >= d->ti->num_files()) return {};
  return d->ti->files().file_path(lt::file_index_t(index));
}

void LibtorrentKit::SetFilePriority(KitHandle h, int index, int priority) {
  auto d = impl_->Find(h);
  if (!d) return;
  std::lock_guard lock(d->mutex);
  if (index >= 0 && static_cast<std::size_t>(index) < d->pendingPriorities.size())
    d->pendingPriorities[static_cast<std::size_t>(index)] = priority > 0 ? lt::default_priority : lt::dont_download;
  d->prioritiesSet = true;
}

void LibtorrentKit::ApplyPriorities(KitHandle h) {
  auto d = impl_->Find(h);
  if (!d) return;
  std::vector<lt::download_priority_t> wanted;
  {
    std::lock_guard lock(d->mutex);
    // Without file choices there is nothing to apply; applying all-default
    // file priorities would undo a piece mask given at the start.
    if (!d->prioritiesSet) return;
    wanted = d->pendingPriorities;
    d->prioritiesSet = false;
  }
  d->handle.prioritize_files(wanted);
  // libtorrent takes file priorities into its piece choice only once its
  // disk thread has applied them: until then a source added next would be
  // asked for the files left out too. Wait (briefly) until they are in force.
  const auto until = std::chrono::steady_clock::now() + kPriorityWait;
  while (d->handle.get_file_priorities() != wanted && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void LibtorrentKit::Pause(KitHandle h) {
  if (auto d = impl_->Find(h)) {
    Go(*d);  // checked, and paused
    d->handle.unset_flags(lt::torrent_flags::auto_managed);
    d->handle.pause();
  }
}

void LibtorrentKit::Resume(KitHandle h) {
  if (auto d = impl_->Find(h)) {
    Go(*d);
    d->handle.unset_flags(lt::torrent_flags::stop_when_ready | lt::torrent_flags::auto_managed);
    d->handle.resume();
  }
}

void LibtorrentKit::ResumeAfterError(KitHandle h) {
  if (auto d = impl_->Find(h)) {
    Go(*d);
    d->handle.clear_error();
    d->handle.unset_flags(lt::torrent_flags::stop_when_ready | lt::torrent_flags::upload_mode);
    d->handle.resume();
  }
}

bool LibtorrentKit::IsPaused(KitHandle h) {
  auto d = impl_->Find(h);
  if (!d) return false;
  auto flags = d->handle.flags();
  return (flags & lt::torrent_flags::paused) || (flags & lt::torrent_flags::stop_when_ready);
}

KitState LibtorrentKit::GetState(KitHandle h) {
  auto d = impl_->Find(h);
  return d ? MapState(d->handle.status({})) : KitState::Stopped;
}

std::string LibtorrentKit::GetLastError(KitHandle h) {
  auto d = impl_->Find(h);
  if (!d) return {};
  {
    std::lock_guard lock(d->mutex);
    if (!d->lastError.empty()) return d->lastError;
  }
  auto st = d->handle.status({});
  return st.errc ? st.errc.message() : std::string();
}

DownloaderInfo LibtorrentKit::GetInfo(KitHandle h) {
  DownloaderInfo info;
  auto d = impl_->Find(h);
  if (!d) return info;
  const lt::torrent_status st = d->handle.status({});
  info.state = MapState(st);
  info.downloadRate = static_cast<std::uint32_t>(std::max(st.download_payload_rate, 0));
  info.uploadRate = static_cast<std::uint32_t>(std::max(st.upload_payload_rate, 0));
  info.downloadLimit = impl_->session.get_settings().get_int(lt::settings_pack::download_rate_limit);
  info.peerCount = st.num_peers;
  info.seedCount = st.num_seeds;
  if (st.total_wanted > 0)
    info.percentDone = static_cast<float>(100.0 * static_cast<double>(st.total_wanted_done) /
                                          static_cast<double>(st.total_wanted));
  else
    info.percentDone = st.is_finished ? 100.0f : 0.0f;
  info.totalDownloaded = static_cast<std::uint64_t>(std::max<std::int64_t>(st.total_wanted_done, 0));
  info.totalUploaded = static_cast<std::uint64_t>(std::max<std::int64_t>(st.all_time_upload, 0));
  info.wantedPieceBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(st.total_wanted, 0));
  info.wantedDone = info.totalDownloaded;
  info.sessionDownloaded = static_cast<std::uint64_t>(std::max<std::int64_t>(st.total_payload_download, 0));
  info.totalSize = static_cast<std::uint64_t>(d->ti->total_size());
  const auto priorities = d->handle.get_file_priorities();
  const auto& files = d->ti->files();
  for (int i = 0; i < files.num_files(); ++i) {
    const lt::file_index_t fi(i);
    if (static_cast<std::size_t>(i) >= priorities.size() || priorities[static_cast<std::size_t>(i)] > lt::dont_download)
      info.wantedSize += static_cast<std::uint64_t>(files.file_size(fi));
  }
  // Bytes from web seeds: the growth of each web seed connection's total
  // since the last look (a connection's last second is lost when it closes).
  std::vector<lt::peer_info> peers;
  d->handle.get_peer_info(peers);
  std::lock_guard lock(d->mutex);
  for (const auto& p : peers) {
    if (p.connection_type == lt::peer_info::standard_bittorrent) continue;
    std::string key = p.client + "|" + p.ip.address().to_string() + ":" + std::to_string(p.ip.port());
    auto& seen = d->httpSeen[key];
    if (p.total_download > seen) d->httpBytes += static_cast<std::uint64_t>(p.total_download - seen);
    seen = p.total_download;
    if (p.total_download > 0 && d->served.size() < kMaxServedSeeds) d->served.insert(p.ip);
  }
  info.httpDownloaded = d->httpBytes;
  return info;
}

void LibtorrentKit::SaveStatusFile(KitHandle h) {
  auto d = impl_->Find(h);
  if (!d || d->statusFile.empty()) return;
  ++d->savesPending;
  d->handle.save_resume_data(lt::torrent_handle::flush_disk_cache | lt::torrent_handle::save_info_dict);
}

bool LibtorrentKit::IsSavingStatus(KitHandle h) {
  auto d = impl_->Find(h);
  return d && d->savesPending > 0;
}

int LibtorrentKit::Release(KitHandle h, ReleaseFlag flag) {
  std::shared_ptr<Download> d;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->downloads.find(h);
    if (it == impl_->downloads.end()) return -1;
    d = it->second;
    impl_->downloads.erase(it);
    if (d->savesPending > 0) impl_->retired.push_back(d);
  }
  impl_->StopReplace(*d);
  Go(*d);  // a held check runs before the removal
  const bool dropStatus = flag == ReleaseFlag::KeepDataDropStatus || flag == ReleaseFlag::DeleteFiles;
  if (dropStatus) d->keepStatus = false;
  lt::remove_flags_t how{};
  if (flag == ReleaseFlag::KeepDataDropStatus) how = lt::session::delete_partfile;
  if (flag == ReleaseFlag::DeleteFiles) how = lt::session::delete_files | lt::session::delete_partfile;
  const auto hashes = d->handle.info_hashes();
  impl_->session.remove_torrent(d->handle, how);
  // The same torrent may be started again at once: wait until the session
  // has let go of it.
  const auto until = std::chrono::steady_clock::now() + kRemoveWait;
  while (impl_->session.find_torrent(hashes.get_best()).is_valid() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (dropStatus && !d->statusFile.empty()) {
    std::error_code ec;
    fs::remove(d->statusFile, ec);
  }
  return 0;
}

void LibtorrentKit::AddHttpSource(KitHandle h, const std::string& url) {
  auto d = impl_->Find(h);
  if (!d) return;
  const std::string given = detail::WebSeedAddress(*d->ti, url);
  {
    std::lock_guard lock(d->mutex);
    if (!d->seeds.emplace(url, given).second) return;
    d->known.insert(given);
  }
  d->handle.add_url_seed(given);
  Go(*d);
}

void LibtorrentKit::RemoveHttpSource(KitHandle h, const std::string& url) {
  auto d = impl_->Find(h);
  if (!d) return;
  std::string given;
  {
    std::lock_guard lock(d->mutex);
    auto it = d->seeds.find(url);
    if (it == d->seeds.end()) return;
    given = it->second;
    d->seeds.erase(it);
  }
  d->handle.remove_url_seed(given);
}

std::vector<std::string> LibtorrentKit::GetHttpSources(KitHandle h) {
  auto d = impl_->Find(h);
  if (!d) return {};
  std::lock_guard lock(d->mutex);
  std::vector<std::string> out;
  for (const auto& [url, given] : d->seeds) out.push_back(url);
  return out;
}

void LibtorrentKit::AddTracker(KitHandle h, const std::string& url) {
  if (auto d = impl_->Find(h)) {
    d->handle.add_tracker(lt::announce_entry(url));
    Go(*d);
  }
}

int LibtorrentKit::GetPieceCount(KitHandle h) {
  auto d = impl_->Find(h);
  return d ? d->ti->num_pieces() : 0;
}

std::optional<std::vector<std::uint8_t>> LibtorrentKit::GetPieceStatus(KitHandle h) {
  auto d = impl_->Find(h);
  if (!d) return std::nullopt;
  const auto st = d->handle.status(lt::torrent_handle::query_pieces);
  const KitState state = MapState(st);
  if (state == KitState::Checking || state == KitState::Queued) return std::nullopt;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(d->ti->num_pieces()), 0);
  const bool all = st.is_seeding && st.pieces.empty();
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = (all || (static_cast<int>(i) < st.pieces.size() && st.pieces.get_bit(lt::piece_index_t(static_cast<int>(i)))))
                 ? 1 : 0;
  return out;
}

void LibtorrentKit::Recheck(KitHandle h) {
  if (auto d = impl_->Find(h)) {
    Go(*d);  // the first check first
    d->handle.force_recheck();
  }
}

bool LibtorrentKit::ReplacePieceData(KitHandle h, const std::vector<int>& pieces, const std::string& targetFolder,
                                     ReplaceProgress progress) {
  auto d = impl_->Find(h);
  if (!d || targetFolder.empty()) return false;
  for (int p : pieces)
    if (p < 0 || p >= d->ti->num_pieces()) return false;
  impl_->StopReplace(*d);
  d->replaceResult = static_cast<int>(ReplaceResult::Replacing);
  d->replaceThread = std::thread([d, pieces, targetFolder, progress = std::move(progress)] {
    ReplaceResult result = ReplaceResult::Failed;
    try {
      result = detail::CopyPieces(*d->ti, d->handle, d->saveFolder, targetFolder, pieces, d->stopReplace, progress);
    } catch (const std::exception& e) {
      Trel::log::error("download", "piece replacement: {}", e.what());
    }
    d->replaceResult = static_cast<int>(result);
  });
  return true;
}

ReplaceResult LibtorrentKit::GetReplaceResult(KitHandle h) {
  auto d = impl_->Find(h);
  return d ? static_cast<ReplaceResult>(d->replaceResult.load()) : ReplaceResult::Failed;
}

std::optional<TorrentContents> LibtorrentKit::OpenTorrent(const std::string& path, std::string* why) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    if (why) *why = "there is no such file";
    return std::nullopt;
  }
  std::string refusal;
  auto ti = detail::LoadTorrent(path, kMaxTorrentBytes, refusal);
  if (!ti) {
    if (why) *why = std::move(refusal);
    return std::nullopt;
  }
  TorrentContents c;
  std::ostringstream hash;
  hash << ti->info_hashes().get_best();
  c.infoHash = hash.str();
  c.name = ti->name();
  c.totalSize = static_cast<std::uint64_t>(ti->total_size());
  c.pieceCount = ti->num_pieces();
  const auto& files = ti->files();
  for (int i = 0; i < files.num_files(); ++i) {
    const lt::file_index_t fi(i);
    c.files.push_back({files.file_path(fi), static_cast<std::uint64_t>(files.file_size(fi))});
  }
  return c;
}

}  // namespace bt
