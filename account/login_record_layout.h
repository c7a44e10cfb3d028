#pragma once
// The layout of the login record that the client core publishes for other
// programs of the same user: who is signed in. Readers include this header
// and open the files by name.
//
// The record is published twice, in two files of the per-user runtime folder
// (platform::runtime_folder(), beside the window endpoints; only the user can
// open it) named after the two segment names below. Each file is a
// Boost.Interprocess managed mapped file of kSegmentSize bytes (the
// rbtree_best_fit allocator over mutex_family with 32-bit offset pointers,
// the iset_index name index) holding six named objects:
//
//   "login_name"  text        the login name as the user typed it
//   "user_id"     text        the platform's user identifier, percent-encoded
//   "password"    text        always empty
//   "token"       text        the same value as "user_id" (never the login token)
//   "nick"        text        the nick name
//   "ravo_id"     uint64      the platform's user number
//
// A published file is never changed: each login builds a new file beside it
// and renames it over the old one. A reader that opens a file by name so
// always finds one whole record, the old or the new one; a reader that keeps
// a file open keeps the record it opened. Readers therefore open read-only
// and look the objects up without the segment's lock:
//
//   login_record::segment file(boost::interprocess::open_read_only, path.c_str());
//   auto* nick = file.get_segment_manager()->find_no_lock<login_record::text>("nick").first;

#include <boost/container/string.hpp>
#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/indexes/iset_index.hpp>
#include <boost/interprocess/managed_mapped_file.hpp>
#include <boost/interprocess/mem_algo/rbtree_best_fit.hpp>
#include <boost/interprocess/offset_ptr.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace login_record {

namespace bip = boost::interprocess;

// 32-bit offsets keep the objects small enough for six of them and their
// texts to fit in the segment (the 64-bit default leaves room for less than
// four 40-character texts).
using void_pointer = bip::offset_ptr<void, std::int32_t, std::uint64_t>;
using segment = bip::basic_managed_mapped_file<char, bip::rbtree_best_fit<bip::mutex_family, void_pointer>,
                                               bip::iset_index>;
using text_allocator = bip::allocator<char, segment::segment_manager>;
using text = boost::container::basic_string<char, std::char_traits<char>, text_allocator>;

inline constexpr std::size_t kSegmentSize = 1024;
// The first word of a whole file: the library's "segment initialised" state.
inline constexpr std::uint32_t kInitialisedMark = 2;
inline constexpr std::array<const char*, 2> kSegmentNames = {"{CC8EF0CF-167E-4375-B889-D9BAB99267FD}",
                                                             "{E4D9AA71-2E9F-49AA-9E0B-90ABCE9CD4E4}"};

inline constexpr const char* kLoginName = "login_name";
inline constexpr const char* kUserId = "user_id";
inline constexpr const char* kPassword = "password";
inline constexpr const char* kToken = "token";
inline constexpr const char* kNick = "nick";
inline constexpr const char* kRavoId = "ravo_id";

// The values of one record.
struct values {
  std::string loginName;
  std::string userId;
  std::string password;
  std::string token;
  std::string nick;
  std::uint64_t ravoId = 0;
  bool operator==(const values&) const = default;
};

// Reads one published record file; nothing when it is missing, is not a
// record of this layout or lacks one of the six objects.
inline std::optional<values> read(const std::filesystem::path& file) {
  try {
    // The library waits without end for a file that another process is still
    // creating (empty, or its first word not yet "initialised"). Published
    // records are always whole, so anything else is refused before opening.
    std::error_code ec;
    if (std::filesystem::file_size(file, ec) != kSegmentSize || ec) return std::nullopt;
    std::uint32_t mark = 0;
    std::ifstream head(file, std::ios::binary);
    if (!head.read(reinterpret_cast<char*>(&mark), sizeof mark) || mark != kInitialisedMark) return std::nullopt;
    segment opened(bip::open_read_only, file.c_str());
    auto* manager = opened.get_segment_manager();
    auto text_of = [&](const char* name) -> const text* { return manager->find_no_lock<text>(name).first; };
    const text* loginName = text_of(kLoginName);
    const text* userId = text_of(kUserId);
    const text* password = text_of(kPassword);
    const text* token = text_of(kToken);
    const text* nick = text_of(kNick);
    const std::uint64_t* ravoId = manager->find_no_lock<std::uint64_t>(kRavoId).first;
    if (!loginName || !userId || !password || !token || !nick || !ravoId) return std::nullopt;
    auto plain = [](const text* t) { return std::string(t->data(), t->size()); };
    return values{plain(loginName), plain(userId), plain(password), plain(token), plain(nick), *ravoId};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace login_record
