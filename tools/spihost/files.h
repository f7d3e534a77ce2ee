// spihost's one file layer. Paths are UTF-8 throughout spihost; on Windows they become
// UTF-16 for the system's wide calls, so names come out right whatever the system's code
// page. Every output is written to a new file beside its target and takes the target's
// name only when it is complete, so a failed run leaves any earlier file of that name as
// it was; an output that is one of the command's own inputs is told by file identity.
#ifndef TOOLS_SPIHOST_FILES_H
#define TOOLS_SPIHOST_FILES_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <filesystem>
#include <string>
#include <vector>

#include "frame/file_io.h"
#include "frame/spi_abi.h"

namespace spihost {

// ---- the program and its streams

// The folder holding the running program.
std::string program_folder();

// The names of the files in a folder that end in `suffix` (any case), sorted.
std::vector<std::string> files_ending_in(const std::string &folder, const std::string &suffix);

// Whether standard error / standard output is an interactive terminal (a console on
// Windows; the NUL device is not one), and the terminal's width in columns.
bool stderr_is_terminal();
bool stdout_is_terminal();
int terminal_columns();

// Sets up the standard streams: binary output, full buffering when not a terminal, and
// UTF-8 text on a Windows console.
void prepare_standard_streams();

// Command-line arguments as UTF-8 on Windows (from the wide command line).
#if defined(_WIN32)
std::string utf8_from_wide(const wchar_t *text);
#endif

// ---- paths

// The separator that ends a directory path handed to a plug-in.
char path_separator();

// A folder and a file name joined with the separator the folder's path already uses.
std::string join_path(const std::string &folder, const std::string &leaf);

// The last component of a path ("a/b/bind0.tbl" -> "bind0.tbl").
std::string leaf_of(const std::string &path);

// A UTF-8 path as the plug-ins take it: in the system's ANSI code page on Windows (its
// short form when a character has none), unchanged elsewhere.
std::string plugin_path(const std::string &path);

// A path given as UTF-8 text (as spihost holds every path) as a file-system path.
std::filesystem::path path_from_text(const std::string &text);

// A file-system path as UTF-8 text for messages.
std::string text_from_path(const std::filesystem::path &path);

// The file at `path`, or when no file has that exact name, the first file in its folder
// (in name order) whose name equals it without regard to ASCII case: archives copied
// from a disc have upper-case names, and the data file's name is derived in lower case.
std::filesystem::path existing_spelling(const std::filesystem::path &path);

// The form of a file name under which a case-ignoring file system sees names as equal.
std::string case_key(const std::string &name);

// ---- what is there

// Whether the file exists (without following a link at the path); whether it is a folder.
bool file_exists(const std::string &path);
bool is_directory(const std::string &path);

// What keeps a file from being read as an input: empty when nothing does, else "no such
// file", "is a folder, not a file", "is a FIFO (a named pipe), not a file", "is not a
// regular file" or "cannot be read: Permission denied".
std::string input_problem(const std::string &path);

// The size of a regular file. False, with the reason in *error, when it is missing, not a
// regular file or cannot be read.
bool regular_file_size(const std::filesystem::path &path, uint64_t *size, std::string *error);

// A file's identity (volume and file number, frame's FileIdentity: same_file() compares
// two), to tell whether two paths name one file whatever their spelling. `follow`
// follows a link at the path.
FileIdentity file_identity(const std::string &path, bool follow);

// Whether two paths name the same existing file (by identity: links, case and other
// spellings included).
bool same_file(const std::filesystem::path &a, const std::filesystem::path &b);

// Whether names that differ only in case name one file in this folder (tried with a
// probe file; always on Windows).
bool folder_ignores_case(const std::string &folder);

// ---- reading

// Opens a file for reading; null when it cannot be opened.
FILE *open_for_reading(const std::filesystem::path &path);

// Tables are read whole; 256 MiB holds over 14 million records.
constexpr uint64_t kLargestTable = 256u << 20;

// Reads a whole regular file of at most `limit` bytes. False with the reason.
bool read_whole(const std::filesystem::path &path, uint64_t limit, std::vector<uint8_t> *bytes, std::string *error);

// ---- writing

// Creates a folder and its parents; false with the reason.
bool make_folders(const std::string &folder, std::string *reason);

enum class WriteResult { written, kept, protected_file, failed };

// Writes `size` bytes as the file `path` through an OutputFile. A file already there is
// replaced as a directory entry (a link is replaced, never written through), or kept when `keep_old`; one that
// is among `protect` (by identity, so in any spelling) is left alone. On any failure the
// path is as it was, nothing partial is left, and `reason` says why (the system's words:
// "No space left on device", "Permission denied", ...).
WriteResult write_file(const std::string &path, const void *bytes, size_t size, bool keep_old,
                       const std::vector<FileIdentity> &protect, std::string *reason);

// An output under construction: a new file beside `target`, created exclusively. commit()
// gives it the target's name (replacing the directory entry of an earlier file, never
// writing through it); without a commit it is removed when the object goes.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Creates the temporary file. False with the reason.
    bool create(const std::filesystem::path &target, std::string *error);
    FILE *stream() const { return stream_; }
    // Writes bytes; false with the reason (disk full, ...).
    bool write(const void *bytes, size_t size, std::string *error);
    // Flushes and closes the stream. False with the reason.
    bool close(std::string *error);
    // Takes the target's name. False with the reason; the temporary file is then removed.
    bool commit(std::string *error);
    const std::filesystem::path &target() const { return target_; }
    // The system's words for the last failure ("No space left on device").
    const std::string &reason() const { return reason_; }

private:
    bool fail(const std::string &why, std::string *error, const char *what = "cannot write ");
    friend bool commit_both(OutputFile *first, OutputFile *second, std::string *error);
    void discard();
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    FILE *stream_ = nullptr;
    bool committed_ = false;
    std::string reason_;
};

// Copies through a buffer of this size.
constexpr size_t kCopyBufferSize = 1u << 20;

// Copies `size` bytes of `from` (from its start) into the output; a file that turns out
// shorter or longer than `size` is an error. False with the reason.
bool copy_into(OutputFile *out, const std::filesystem::path &from, uint64_t size, std::vector<uint8_t> *buffer,
               std::string *error);

// Commits two outputs that belong together (an archive's data file and its table): when
// the second cannot take its name, the first target gets its earlier file back (kept
// under a hard link meanwhile, where the file system has them), so a failure leaves both
// as they were. False with the reason.
bool commit_both(OutputFile *first, OutputFile *second, std::string *error);

// ---- error texts

// The message for the last failed C library call (errno).
std::string errno_text();

} // namespace spihost

#endif
