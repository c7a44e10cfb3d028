#pragma once
// Folder zip and unzip: one folder tree into a zip archive and back. The
// client core (save-data backups) and Stovra (cloud saves) share these, so an
// archive written by one is read back by the other into the same tree.
//
// Archives hold the folder's own name as the top entry ("<name>/"), entries
// depth-first with a folder before its content and names sorted, deflate
// level 9, DOS times from the local last-write time, Windows attribute bits
// (0x10 folder, 0x20 file, 0x01 read-only). Symbolic links and other special
// files are never followed nor stored: a link to "/" in a save folder must not
// carry the user's whole disk into the cloud.
//
// Every function answers true or false and throws nothing.

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <string>

namespace FolderZip {

// Zips the folder (no trailing "/") into the archive. The archive is written
// under a temporary name and renamed over the old one only when every entry
// and the closing central directory were written, so a failed run never
// replaces a good archive.
bool ZipFolder(const std::string& source_folder, const std::string& archive_path);

// Adds the folder at path under the entry name prefix + its name + "/", then
// its content, recursively.
bool AddFolder(zipFile archive, const std::string& prefix, const std::string& path);

// Adds one folder or regular file as the entry. A file is streamed in blocks;
// a read error ends the entry with false.
bool AddEntry(zipFile archive, const std::string& entry_name, const std::string& path);

// Extracts every entry into the destination folder (created when missing).
// Stops at the first failing entry with false; files written before it stay.
// When required_top is not empty, every entry must lie under
// "<required_top>/" (an archive meant to recreate one folder inside its
// parent can then write nothing beside it).
bool Unzip(const std::string& archive_path, const std::string& destination,
           const std::string& required_top = {});

// Extracts the entry the archive is positioned on. Refuses, before writing
// anything, names that are absolute ("/x", "\x", "C:x"), that climb out with
// ".." in either separator style, that are 260 bytes or longer, that pass
// through a symbolic link, or that lie outside required_top. A CRC-32
// mismatch fails the entry.
bool ExtractEntry(unzFile archive, const std::string& destination,
                  const std::string& required_top = {});

// Restores a save folder from an archive made by ZipFolder of a folder with
// the same name: the archive is extracted beside the folder into a temporary
// sibling, local files the archive does not hold are copied beside them, and
// only then is the new folder swapped in. The replaced folder is kept as
// "<folder>.bak" (the previous backup is dropped), so the folder is at every
// moment wholly the old or wholly the new one. The sibling is locked while
// the restore runs; one left unlocked by a restore that was killed is
// removed by the next restore of the same folder.
bool RestoreFolder(const std::string& archive_path, const std::string& folder);

}  // namespace FolderZip
