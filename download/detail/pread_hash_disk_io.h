#pragma once
// The kit's disk I/O: libtorrent's own memory-mapped back end, except that a
// downloaded piece is hashed, and a block a peer asks for is read, from its
// files with pread in threads of our own.
//
// libtorrent reads through the file's memory map: a page fault and a TLB
// fill for every few pages, which in measured runs (on a virtual machine)
// made SHA-1 cost two to three times what the same bytes cost read with
// pread into a small buffer, and hashing was most of the download's CPU
// time; a seeding session pays the same for every block it sends.
// Everything else (writes, checking, part files, renames, moves) is
// libtorrent's.
//
// A piece is hashed here only once all its writes have completed, so the
// file holds what was received, and a block is read here only when no write
// of its piece is pending (libtorrent serves those from memory). Any read
// problem (a file shorter than the torrent says, gone, or renamed) hands the
// job to libtorrent, which keeps its error reporting. Pieces touching a file
// that is not downloaded (kept in libtorrent's part file), jobs while file
// priorities change, and every job after a rename or move of the storage are
// also libtorrent's, as are the hashes of a check (started, resumed or
// forced), which libtorrent cancels and restarts on its own. Our few read
// handles of a storage's files are closed whenever libtorrent lets its own
// go (release, stop, check, delete, priorities).

#include <libtorrent/session_params.hpp>

namespace bt::detail {

lt::disk_io_constructor_type PreadHashDiskIo();

}  // namespace bt::detail
