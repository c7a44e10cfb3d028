// The program's file version, stamped in at build time where another program
// can read it from the file (Trel::CLocalConfigure::GetFileVersion), as a
// version resource is read on Windows. ravo_program adds this file to every
// shipped program.
#ifndef RAVO_FILE_VERSION
#error "RAVO_FILE_VERSION must be defined"
#endif
extern "C" {
extern const char ravo_file_version_stamp[];
__attribute__((used)) const char ravo_file_version_stamp[] = "\x01RavoFileVersion=" RAVO_FILE_VERSION "\x02";
}
