#pragma once
// The BitTorrent download kit: what the download engine asks of a BitTorrent
// implementation, named for what the callers need.
//
// One kit serves the whole process (`bt::current_kit`). It runs downloaders,
// one per torrent, each named by an opaque `KitHandle` (0 is "none"). A
// downloader fetches from BitTorrent peers, from trackers and from HTTP seeds
// ("web seeds": a base address ending in "/" to which the torrent's name and
// the file's path inside the torrent are appended, so a seed of a multi-file
// torrent serves "<base>/<torrent name>/<path>").
//
// Two implementations: `LibtorrentKit` (libtorrent_kit.h) on
// libtorrent-rasterbar, and `FakeKit` (fake_kit.h), scripted by tests.
//
// A torrent runs in one downloader at a time: CreateDownloader refuses a
// torrent (by its info hash) that a live downloader holds, whatever its
// folder, so that no downloader ever reports another one's files. The owner
// of the first releases it before the same torrent starts elsewhere.
//
// Every operation is safe to call from any thread. Operations on an unknown
// or released handle do nothing and answer "nothing" (0, false, empty,
// KitState::Stopped).
//
// Status files. A downloader started with a status file path reads it (when
// it exists and belongs to the same torrent) to go on from the pieces already
// on disk, and writes it on SaveStatusFile. The file holds the kit's resume
// record: the torrent's info hash, which pieces are verified on disk, the file
// priorities, the save folder and the root name, the web seeds and trackers
// added, and the transfer totals. It is written to a temporary file beside it
// and renamed over it, so a process killed at any moment leaves the previous
// file or the new one, never a truncated one. A status file that cannot be
// read, or that belongs to another torrent, is ignored: the kit then checks
// the files on disk instead.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bt {

using KitHandle = std::uint64_t;  // 0: no downloader

// The state of one downloader. The numbers are stored and compared by the
// task engine; keep them.
enum class KitState : int {
  Queued = 0,            // created, waiting for the kit to look at its files
  Checking = 1,          // verifying the pieces already on disk
  FetchingMetadata = 2,  // kept for magnet-style starts; not entered with a torrent file
  Downloading = 3,
  Paused = 4,            // stopped by Pause (or started paused); Resume goes on
  Finished = 5,          // every wanted piece is on disk and verified
  Seeding = 6,           // every piece of the torrent is on disk and verified
  Allocating = 7,        // reserving disk space
  Error = 8,             // a disk or torrent error stopped it (a write the disk refuses too); ResumeAfterError retries
  Stopped = 9,           // no such downloader (released or never made): start it again
};

// What Release does with the downloader's files.
enum class ReleaseFlag : int {
  KeepFiles = 0,         // keep the data and the status file (the caller saved it first)
  KeepFilesQuitting = 1, // the same, at program quit
  KeepDataDropStatus = 2,// keep the data; delete the status file and the kit's part file
  DeleteFiles = 4,       // delete the downloaded files of this torrent and the status file
};

// The download proxy. With an empty host the proxy is off. It carries the
// HTTP seed connections only, never peers or trackers.
struct ProxySettings {
  std::string host;
  int port = 0;
  std::string user;      // never logged
  std::string password;  // never logged
};

// How long a web seed that failed rests before it is asked again, before
// the time scale (libtorrent's own default).
inline constexpr std::chrono::seconds kWebSeedRetry{30};
// How long a web seed may leave a connection without a byte before it is
// dropped as failing (libtorrent's own default). A time scale lengthens it
// but never shortens it: the kit counts a connection idle also while it has
// nothing to ask of it (its disk busy, the machine loaded), and a seed
// dropped for that is asked again over a new connection while a loaded
// server still serves the old one: a few seconds dropped working seeds
// until their download was given up.
inline constexpr std::chrono::seconds kWebSeedTimeout{20};

// Process-wide settings given when the kit starts.
struct KitSettings {
  // Where peers are accepted; port 0 picks a free one. Tests use 127.0.0.1.
  std::string listenInterface = "0.0.0.0";
  int listenPort = 0;
  // Peer discovery that reaches outside addresses: off unless a deployment
  // setting turns it on.
  bool enableDht = false;
  bool enableLocalDiscovery = false;
  bool enablePortMapping = false;  // UPnP and NAT-PMP
  // uTP is off: over loopback and LANs it is many times slower than TCP here.
  bool enableUtp = false;
  int maxTotalConnections = 10;
  int diskCacheMegabytes = 32;  // the disk write queue; 32 MiB measured best on loopback seeds
  // A PEM file of certificate authorities trusted for HTTPS seeds and
  // trackers besides the system's (the deployment's own CA). Certificates
  // are always verified: a seed whose certificate no trusted authority
  // signed is not used, and reaches the HTTP-error callback.
  std::string caBundle;
  // kWebSeedRetry under the deployment's time scale.
  std::chrono::seconds webSeedRetry = kWebSeedRetry;
  // kWebSeedTimeout under the deployment's time scale, never below it.
  std::chrono::seconds webSeedTimeout = kWebSeedTimeout;
};

// Everything a downloader is started with.
struct DownloaderParams {
  std::string torrentPath;   // a .torrent file on disk
  std::string saveFolder;    // the torrent's root folder is made inside it
  std::string statusFile;    // empty: no status file (nothing read or saved)
  std::string rootName;      // empty: the torrent's own name; else the root folder's name
  bool startPaused = false;  // paused once the files are checked
  // Non-empty: fetch only the pieces whose byte is 0 (a piece map from
  // PieceStatus); the other pieces are skipped.
  std::vector<std::uint8_t> pieceMask;
};

// One HTTP seed failure, handed to the HTTP-error callback: an HTTP answer
// other than the data asked for, or a failure below HTTP (no connection, a
// reset, silence, bytes that are not HTTP, a refused certificate).
struct HttpError {
  int fileIndex = -1;     // the file being fetched; -1 when not known
  std::string filePath;   // that file's path inside the torrent
  std::string url;        // the seed address
  std::string message;    // what went wrong, in the kit's words
  std::string response;   // the HTTP status the seed answered ("404 Not Found"); empty below HTTP
};
using HttpErrorCallback = std::function<void(const HttpError&)>;
// Called when an HTTP seed answers with a redirect.
using RelocationCallback = std::function<void()>;

// Called on a kit thread when a downloader has all its wanted pieces:
// whoever polls the downloaders may look at once.
using ChangeListener = std::function<void()>;

// A snapshot of one downloader's figures.
struct DownloaderInfo {
  KitState state = KitState::Stopped;
  std::uint32_t downloadRate = 0;   // bytes per second
  std::uint32_t uploadRate = 0;     // bytes per second
  std::int32_t downloadLimit = 0;   // bytes per second, 0 none
  std::int32_t peerCount = 0;
  std::int32_t seedCount = 0;       // connected peers and HTTP seeds that have everything
  float percentDone = 0;            // 0 to 100, of the wanted pieces
  std::uint64_t totalDownloaded = 0;// payload bytes received since the start of this download
  std::uint64_t totalUploaded = 0;
  // The six counters of the statistics record, in this order:
  std::uint64_t wantedPieceBytes = 0;  // 1: bytes of the wanted pieces
  std::uint64_t wantedDone = 0;        // 2: bytes of wanted data verified on disk
  std::uint64_t httpDownloaded = 0;    // 3: payload bytes received from HTTP seeds
  std::uint64_t sessionDownloaded = 0; // 4: payload bytes received since the downloader was created
  std::uint64_t wantedSize = 0;        // 5: bytes of the wanted files
  std::uint64_t totalSize = 0;         // 6: bytes of the whole torrent
};

// A torrent file read without starting a download.
struct TorrentFile {
  std::string path;  // inside the torrent, "/" separated, starting with the torrent's name
  std::uint64_t size = 0;
};
struct TorrentContents {
  std::string infoHash;  // lower-case hex; two torrent files with the same one are one download
  std::string name;
  std::uint64_t totalSize = 0;
  int pieceCount = 0;
  std::vector<TorrentFile> files;
};

// The progress of a piece replacement.
enum class ReplaceResult : int {
  Replacing = 1,
  Done = 2,
  ReplaceAgain = 3,  // a source piece was not yet good: download it again and replace again
  Failed = 4,        // anything else the kit reports: the replacement failed
};
// done / total pieces copied so far.
using ReplaceProgress = std::function<void(int done, int total)>;

class Kit {
 public:
  virtual ~Kit() = default;

  // Process-wide limits and the proxy. Limits are bytes per second, 0 none.
  virtual void SetDownloadSpeedLimit(int bytesPerSecond) = 0;
  virtual void SetUploadSpeedLimit(int bytesPerSecond) = 0;
  virtual void SetMaxTotalConnections(int count) = 0;
  virtual void SetMaxHalfOpenConnections(int count) = 0;
  virtual void SetProxy(const ProxySettings& proxy) = 0;
  // One listener for the kit; an empty one clears it. Once this returns,
  // the previous listener is not running and is not called again.
  virtual void SetChangeListener(ChangeListener listener) { (void)listener; }
  // Releases every downloader (as KeepFiles) and stops the kit's threads.
  virtual void Shutdown() = 0;

  // Starts a downloader; 0 when the torrent cannot be read, the folder
  // cannot be used or another live downloader holds the same torrent.
  virtual KitHandle CreateDownloader(const DownloaderParams& params) = 0;
  virtual void SetCallbacks(KitHandle h, RelocationCallback relocated, HttpErrorCallback httpError) = 0;
  virtual void SetMaxSessionsPerHttpSource(KitHandle h, int count) = 0;

  // Files, in the torrent's order; paths as in TorrentFile (with the root name
  // the downloader was started with).
  virtual int GetFileCount(KitHandle h) = 0;
  virtual std::string GetFilePath(KitHandle h, int index) = 0;
  // Priority 0 skips the file, 1 fetches it. Kept until ApplyPriorities.
  virtual void SetFilePriority(KitHandle h, int index, int priority) = 0;
  virtual void ApplyPriorities(KitHandle h) = 0;

  virtual void Pause(KitHandle h) = 0;
  virtual void Resume(KitHandle h) = 0;
  // Clears an error and starts again (from the files on disk).
  virtual void ResumeAfterError(KitHandle h) = 0;
  virtual bool IsPaused(KitHandle h) = 0;
  virtual KitState GetState(KitHandle h) = 0;
  virtual std::string GetLastError(KitHandle h) = 0;
  virtual DownloaderInfo GetInfo(KitHandle h) = 0;
  // Starts writing the status file; IsSavingStatus is true until it is on disk.
  virtual void SaveStatusFile(KitHandle h) = 0;
  virtual bool IsSavingStatus(KitHandle h) = 0;
  // Ends the downloader; the handle is unknown afterwards. Returns 0 on
  // success, -1 for an unknown handle.
  virtual int Release(KitHandle h, ReleaseFlag flag) = 0;

  // Sources. Adding an address already present changes nothing.
  virtual void AddHttpSource(KitHandle h, const std::string& url) = 0;
  virtual void RemoveHttpSource(KitHandle h, const std::string& url) = 0;
  virtual std::vector<std::string> GetHttpSources(KitHandle h) = 0;
  virtual void AddTracker(KitHandle h, const std::string& url) = 0;

  // Pieces. PieceStatus: one byte per piece, 0 missing, 1 verified on disk;
  // nullopt when the downloader does not know yet (still checking) or is unknown.
  virtual int GetPieceCount(KitHandle h) = 0;
  virtual std::optional<std::vector<std::uint8_t>> GetPieceStatus(KitHandle h) = 0;
  // Verifies every piece on disk again.
  virtual void Recheck(KitHandle h) = 0;
  // Copies the given pieces from this downloader's files into the same files
  // under targetFolder, in the background. Returns false when refused.
  virtual bool ReplacePieceData(KitHandle h, const std::vector<int>& pieces, const std::string& targetFolder,
                                ReplaceProgress progress) = 0;
  virtual ReplaceResult GetReplaceResult(KitHandle h) = 0;

  // Reads a torrent file; nullopt when it is not a valid torrent, with why
  // in `why` when that is not null. Nothing is logged: the caller knows what
  // a refusal means (a cached file to fetch again, a download that fails).
  virtual std::optional<TorrentContents> OpenTorrent(const std::string& path, std::string* why) = 0;
};

// The process's kit; null before one is installed.
std::shared_ptr<Kit> current_kit();
// Makes `kit` the process's kit (the program's start-up, or a test with a
// FakeKit). Returns the previous one.
std::shared_ptr<Kit> install_kit(std::shared_ptr<Kit> kit);

}  // namespace bt
