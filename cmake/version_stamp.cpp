// The program's file version, stamped in at build time where another program
// can read it from the file (Trel::CLocalConfigure::GetFileVersion), as a
// version resource is read on Windows. ravo_program adds this file to every
// shipped program.
//
// The stamp is the description of an ELF note (owner "Ravo"): the linker
// puts notes in the file's first page, ahead of code and data, so that the
// reader, which scans from the start, finds it in its first read instead of
// near the end of a megabyte (the client core's first "/version" answer waits
// for that read).
#include <cstdint>

#ifndef RAVO_FILE_VERSION
#error "RAVO_FILE_VERSION must be defined"
#endif

#define RAVO_STAMP "\x01RavoFileVersion=" RAVO_FILE_VERSION "\x02"

namespace {
// A note's name and description are each padded to 4 bytes.
constexpr std::uint32_t padded(std::uint32_t size) { return (size + 3) & ~std::uint32_t{3}; }

struct version_note {
  std::uint32_t name_size;
  std::uint32_t description_size;
  std::uint32_t type;
  char name[padded(sizeof "Ravo")];
  char description[padded(sizeof RAVO_STAMP)];
};
}  // namespace

extern "C" {
extern const version_note ravo_file_version_stamp;
__attribute__((used, section(".note.ravo.version"), aligned(4))) const version_note ravo_file_version_stamp = {
    sizeof "Ravo", sizeof RAVO_STAMP, 1, "Ravo", RAVO_STAMP};
}
