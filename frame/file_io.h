// File access shared by both plug-ins: what a path names, reading at any 32-bit
// unsigned position of a file of any size, reads that never leave stale bytes, which file
// a path is, and writing a file so that its name appears only with all its bytes.
#ifndef FRAME_FILE_IO_H
#define FRAME_FILE_IO_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "frame/spi_abi.h"

struct FileFacts {
    bool found;          // the path (or the first match of a wildcard) exists
    uint32_t size_high;  // the size in two halves; 0 for a directory
    uint32_t size_low;
};

// Looks a path up with FindFirstFileA and closes the search at once. A directory counts
// as found. A null or empty path is not found.
FileFacts file_facts(const char *path);

struct FileIdentity;

// Opens a file for reading ("rb"); null when the path is null, the open fails, or the
// path names anything but a regular file (a folder, a pipe, a device), which is refused
// without waiting for it. Natively a last component that does not exist as spelled is
// found without regard to ASCII case, as on Windows. The stream is unbuffered: every
// read goes straight into the caller's buffer, and a seek costs no read. When `identity`
// is given, it receives which file was opened (natively at no extra cost).
FILE *open_for_read(const char *path, FileIdentity *identity = nullptr);

#if !defined(_WIN32)
// The spelling a path has on the disk, natively: the path itself when it is there as
// spelled, else with its last component spelled as the first name of its folder, in byte
// order, that is the same but for ASCII case (a disc copied to a case-sensitive file
// system is found as Windows finds it; the platform layer's lookups follow the same rule).
// False when there is none or it does not fit in `size` bytes. On Windows the system
// itself finds a name in any case.
bool spelling_on_disk(const char *path, char *out, size_t size);
#endif

// The file position a host's offset names. Offsets and record positions are 32-bit
// unsigned file positions; on a 32-bit host a position of 2 GiB or more arrives as a
// negative offset and is read back as the position it was.
inline uint64_t file_position(spi_offset offset) {
    return static_cast<uint32_t>(offset);
}

// Moves to an absolute position, which may lie beyond 2 GiB and beyond the end.
bool seek_to(FILE *file, uint64_t position);

// Reads up to `size` bytes; whatever the file does not deliver reads as zero. `positioned`
// is what seek_to answered for where the reads start: when the stream could not be moved
// there, nothing is read, so no bytes from elsewhere in the file are taken for the data.
// Answers the number of bytes the file delivered.
size_t read_or_zero(FILE *file, bool positioned, void *buffer, size_t size);

// Which file a path is: the same identity means the same file, however it is spelled or
// linked. `known` is false when the path names nothing. (open_for_read gives the identity
// of the file it opened.)
struct FileIdentity {
    bool known;
    uint64_t volume;
    uint64_t index;
};
FileIdentity identity_of_path(const char *path);
inline bool same_file(const FileIdentity &a, const FileIdentity &b) {
    return a.known && b.known && a.volume == b.volume && a.index == b.index;
}

// A file being written under a temporary name in the folder of its final name. It is
// created new (never through an existing link, pipe or file), and takes its final name
// only when every byte is written; until then, and after any failure, whatever had the
// final name is untouched.
struct PendingFile {
    FILE *file;
    char temp_path[MAX_PATH];
};

// Creates the temporary file for `folder` followed by `name` (the final path is the two
// joined directly, as the host joins them): `folder` followed by a fresh short name.
// False, with nothing created, when that fails or does not fit MAX_PATH.
bool begin_output(const char *folder, const char *name, PendingFile *out);

// Closes the file and renames it over `final_path`. On any failure (a write or close
// that failed, a rename the system refuses) the temporary file is removed and the answer
// is false.
bool commit_output(PendingFile *pending, bool written, const char *final_path);

#endif
