#pragma once
// The file work of the libtorrent kit: reading torrents and status files
// within bounds, writing status files atomically, naming the root folder and
// copying verified pieces into an installed game.

#include "download/bt_kit.h"
#include "download/detail/file_io.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bt::detail {

// One path element: not empty, not "." or "..", without "/", "\\" or NUL.
bool IsPlainName(const std::string& name);

// A torrent file read with bounds (size, nesting, pieces). Refused: files
// over maxBytes, what libtorrent cannot parse, symbolic links, and paths that
// are absolute or climb out with "..". `why` says what was wrong.
std::shared_ptr<lt::torrent_info> LoadTorrent(const std::string& path, std::size_t maxBytes, std::string& why);
// The same for a torrent's bytes already in memory.
std::shared_ptr<lt::torrent_info> ParseTorrent(const std::vector<char>& bytes, std::size_t maxBytes, std::string& why);

// Names the root folder of a multi-file torrent `rootName` (on disk only: web
// seeds keep the torrent's own names). A single-file torrent has no root
// folder and is left as it is.
void RenameRoot(lt::torrent_info& ti, const std::string& rootName);

// The address libtorrent is given for a web seed base address. libtorrent
// fetches a torrent of exactly one file from "<base><torrent name>" even
// when that file sits in a folder ("game/data.bin"); such a seed is given
// the file's whole address instead, so every seed serves the same layout:
// "<base><torrent name>/<path>".
std::string WebSeedAddress(const lt::torrent_info& ti, const std::string& base);

// The saved resume record, when the file is readable and belongs to the
// torrent with these hashes.
std::optional<lt::add_torrent_params> ReadStatusFile(const std::string& path, std::size_t maxBytes,
                                                     const lt::info_hash_t& hashes);
// The same for a status file's bytes already in memory.
std::optional<lt::add_torrent_params> ParseStatusFile(const std::vector<char>& bytes, std::size_t maxBytes,
                                                      const lt::info_hash_t& hashes);

// Keeps of a status file's record only what the status file may decide:
// addresses, names and modes come from the task, never from the file.
void DropOutsideFields(lt::add_torrent_params& atp);

// Copies each piece's bytes from the files under sourceFolder into the same
// files under targetFolder. A piece the download does not have verified
// gives ReplaceAgain; a read or write error Failed; otherwise Done.
ReplaceResult CopyPieces(const lt::torrent_info& ti, const lt::torrent_handle& handle, const std::string& sourceFolder,
                         const std::string& targetFolder, const std::vector<int>& pieces,
                         const std::atomic<bool>& stop, const ReplaceProgress& progress);

}  // namespace bt::detail
