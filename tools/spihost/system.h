// The few things spihost needs from the operating system beyond standard C++. Paths are
// UTF-8 throughout spihost; on Windows they become UTF-16 for the system's wide calls,
// so names come out right whatever the system's code page.
#ifndef TOOLS_SPIHOST_SYSTEM_H
#define TOOLS_SPIHOST_SYSTEM_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "frame/spi_abi.h"

namespace spihost {

// The folder holding the running program.
std::string program_folder();

// The names of the files in a folder that end in `suffix` (any case), sorted.
std::vector<std::string> files_ending_in(const std::string &folder, const std::string &suffix);

// The separator that ends a directory path handed to a plug-in.
char path_separator();

// A UTF-8 path as the plug-ins take it: in the system's ANSI code page on Windows (its
// short form when a character has none), unchanged elsewhere.
std::string plugin_path(const std::string &path);

// Whether standard error / standard output is an interactive terminal (a console on
// Windows; the NUL device is not one), and the terminal's width in columns.
bool stderr_is_terminal();
bool stdout_is_terminal();
int terminal_columns();

// Sets up the standard streams: binary output, full buffering when not a terminal, and
// UTF-8 text on a Windows console.
void prepare_standard_streams();

// Whether the file exists (without following a link at the path), and its size.
bool file_exists(const std::string &path);
bool file_size(const std::string &path, uint64_t *size);
bool is_directory(const std::string &path);

// Creates a folder and its parents; false with the reason.
bool make_folders(const std::string &folder, std::string *reason);

// A file's identity (device and file number), to tell whether two paths name one file
// whatever their spelling. `follow` follows a link at the path.
struct FileId {
    uint64_t device = 0;
    uint64_t number = 0;
    bool operator==(const FileId &o) const { return device == o.device && number == o.number; }
};
bool file_id(const std::string &path, bool follow, FileId *id);

// Whether names that differ only in case name one file in this folder (tried with a
// probe file; always on Windows).
bool folder_ignores_case(const std::string &folder);

enum class WriteResult { written, kept, protected_file, failed };

// Writes `size` bytes as the file `path`. A file already there is replaced as a directory
// entry (a link is replaced, never written through), or kept when `keep_old`; one that
// is among `protect` (by identity, so in any spelling) is left alone. On any failure the
// path is as it was, nothing partial is left, and `reason` says why (the system's words:
// "No space left on device", "Permission denied", ...).
WriteResult write_file(const std::string &path, const void *bytes, size_t size, bool keep_old,
                       const std::vector<FileId> &protect, std::string *reason);

// Reads a whole file; false with the reason.
bool read_file(const std::string &path, std::vector<uint8_t> *bytes, std::string *reason);

// The form of a file name under which a case-ignoring file system sees names as equal.
std::string case_key(const std::string &name);

// Command-line arguments as UTF-8 on Windows (from the wide command line).
#if defined(_WIN32)
std::string utf8_from_wide(const wchar_t *text);
#endif

// The system's words for the last error of a file call.
std::string last_error_text();

} // namespace spihost

#endif
