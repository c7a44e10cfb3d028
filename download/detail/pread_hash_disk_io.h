#pragma once
// The kit's disk I/O: libtorrent's own memory-mapped back end, except that a
// received block is written, a downloaded piece is hashed, and a block a
// peer asks for is read, by threads of our own with plain file calls.
//
// libtorrent reads through the file's memory map: a page fault and a TLB
// fill for every few pages, which in measured runs (on a virtual machine)
// made SHA-1 cost two to three times what the same bytes cost read with
// pread into a small buffer, and hashing was most of the download's CPU
// time; a seeding session pays the same for every block it sends. It
// writes each 16 KiB block on its own, and its writers share a buffer pool
// and a queue with the network thread under locks: one writer of ours
// joins adjacent blocks into writes of up to 32 KiB or 1 MiB, whichever
// costs it less at the time, and hands blocks over in batches. Everything else (checking, part files, renames, moves,
// preallocated storages) is libtorrent's.
//
// A piece is hashed here, and a block of it read, only once all its writes
// have completed, so the file holds what was received. Calls on a storage's
// files as a whole (stop, release, move, rename, delete, check, priorities)
// wait for the writes of ours issued before them; a write that arrives
// while one waits goes after it. Any read or write problem (a file shorter
// than the torrent says, gone, renamed, not writable) hands the job to
// libtorrent, which keeps its error reporting. Pieces touching a file that
// is not downloaded (kept in libtorrent's part file), jobs while file
// priorities change, and every job after a rename or move of the storage
// are also libtorrent's, as are the hashes of a check (started, resumed or
// forced), which libtorrent cancels and restarts on its own. Our few
// handles of a storage's files are closed whenever libtorrent lets its own
// go (release, stop, check, delete, priorities).

#include <libtorrent/session_params.hpp>
#include <libtorrent/sha1_hash.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace bt::detail {

// Holds back the check of a new torrent's files until let go. libtorrent
// connects the web seeds a torrent has when its check ends at once, and a
// web seed added later only at its next once-a-second round: the kit holds
// a new download's check until its owner has added its sources.
class CheckGate {
 public:
  // The next check of this torrent waits for Release.
  void Hold(const lt::sha1_hash& torrent);
  // Lets the torrent's held check run (at once, if one waits).
  void Release(const lt::sha1_hash& torrent);
  // True when the check was kept for Release; false when it may run now.
  bool Defer(const lt::sha1_hash& torrent, std::function<void()> check);

 private:
  std::mutex mutex_;
  std::set<lt::sha1_hash> held_;
  std::map<lt::sha1_hash, std::function<void()>> waiting_;
};

// The disk I/O; with a gate, checks of the torrents it holds wait.
lt::disk_io_constructor_type PreadHashDiskIo(std::shared_ptr<CheckGate> gate = nullptr);

}  // namespace bt::detail
