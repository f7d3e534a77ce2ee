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
#include <functional>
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

// Whether the path is a folder.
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

// Tables are read whole; 256 MiB holds over 14 million records.
constexpr uint64_t kLargestTable = 256u << 20;

// Reads a whole regular file of at most `limit` bytes. False with the reason.
bool read_whole(const std::filesystem::path &path, uint64_t limit, std::vector<uint8_t> *bytes, std::string *error);

// The same, without holding the file: its bytes are handed to `take` in order, `part` bytes
// at a time (the last part may be shorter), and `size` tells how many there are. False
// with the reasons read_whole gives; the parts handed over before a failure were read.
bool read_in_parts(const std::filesystem::path &path, uint64_t limit, size_t part,
                   const std::function<void(const uint8_t *bytes, size_t size)> &take, uint64_t *size,
                   std::string *error);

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

// Copies through a buffer of this size.
constexpr size_t kCopyBufferSize = 1u << 20;

// ---- changing an archive so that it is always the old one or the new one, whatever the
// instant a kill, a power loss or a failed call strikes; and locks, durable writes, and the
// cleaning up of what a killed run left.
//
// The files spihost keeps beside a table bindN.tbl while it changes the archive, each
// recognised by its name alone:
//   .bindN.tbl.spihost-lock     the lock (writers exclusive, readers shared)
//   .bindN.tbl.spihost-commit   the intent record of a change under way
//   .bindN.tbl.spihost-new      the new table, before it takes the table's name
//   .bindN.dat.spihost-new      pack: the new data file, before it takes its name
//   .bindN.tbl.spihost-old      pack: the earlier table, kept until the change is done
// and, in any folder spihost writes files into, .spihost-PID-N.tmp for an output that is
// not yet whole.

// ---- files written with the system's own calls

// A file opened for writing at chosen places, flushed to the disk on request.
class RawFile {
public:
    RawFile() = default;
    ~RawFile();
    RawFile(const RawFile &) = delete;
    RawFile &operator=(const RawFile &) = delete;

    // Creates a new file (never opening one that exists). False with the reason.
    bool create_new(const std::filesystem::path &path, std::string *error);
#if !defined(_WIN32)
    // Creates a file without a name in `folder` (nothing of it stays on the disk if the
    // program dies). False when the system or the file system does not offer it.
    bool create_unnamed(const std::filesystem::path &folder);
    // Gives the file made by create_unnamed the name `path`, which must be free. False
    // with the reason (errno EEXIST when the name is taken).
    bool link_as(const std::filesystem::path &path, std::string *error);
#endif
    // Opens an existing regular file for reading and writing. False with the reason.
    bool open_existing(const std::filesystem::path &path, std::string *error);
    bool is_open() const { return fd_ >= 0; }
    // Writes at a position / at the end of what was written so far. False with the reason.
    bool write_at(uint64_t position, const void *bytes, size_t size, std::string *error);
    bool append(const void *bytes, size_t size, std::string *error);
    bool truncate(uint64_t size, std::string *error);
    // Data and size on the disk (fsync, FlushFileBuffers). False with the reason.
    bool sync(std::string *error);
    // Gives the file the permissions of `model` (its mode bits; on Windows its read-only
    // attribute), when `model` exists.
    void take_mode_of(const std::filesystem::path &model);
    bool close(std::string *error);
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
    uint64_t end_ = 0;
    int fd_ = -1; // the C runtime's descriptor, in both trees
#if defined(_WIN32)
    bool read_only_ = false;
#else
    unsigned mode_ = 0;
    bool set_mode_ = false;
#endif
};

// An output under construction: a new file beside `target`, created exclusively. commit()
// gives it the target's name (replacing the directory entry of an earlier file, never
// writing through it); without a commit it is removed when the object goes.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Creates the file under way: without a name where the system offers it and nothing is
    // at the target (Linux), else named .spihost-PID-N.tmp beside the target. `durable`:
    // its bytes are flushed to the disk before it takes the target's name. `target_absent`:
    // the caller has just looked and found nothing at the target, so it is not looked at
    // again. False with the reason.
    bool create(const std::filesystem::path &target, std::string *error, bool durable = true,
                bool target_absent = false);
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
    void discard();
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    RawFile file_;
    bool unnamed_ = false; // made without a name; commit() links it as the target
    bool committed_ = false;
    bool durable_ = true;
    std::string reason_;
};

// Copies `size` bytes of `from` (from its start) into `out` at `at`; a file that turns
// out shorter or longer than `size` is an error. False with the reason.
bool copy_into(RawFile *out, uint64_t at, const std::filesystem::path &from, uint64_t size,
               std::vector<uint8_t> *buffer, std::string *error);

// ---- spihost's own files beside an archive

// Removes what killed runs left in `folder`: .spihost-PID-N.tmp files that no running
// spihost holds. Never touches any other file.
void remove_leftovers(const std::filesystem::path &folder);

// Whether `leaf` is the name of one of spihost's own files (a lock, an intent record, a
// file under way), which pack leaves out of a folder.
bool is_spihost_file(const std::string &leaf);

// ---- locks

// A lock on an archive, taken through a lock file beside its table: writers exclusive,
// readers shared. A second run waits for the first (saying so once, naming the lock).
class ArchiveLock {
public:
    enum Mode { shared, exclusive };
    ArchiveLock() = default;
    ~ArchiveLock() { release(); }
    ArchiveLock(const ArchiveLock &) = delete;
    ArchiveLock &operator=(const ArchiveLock &) = delete;

    // False with the reason. A reader in a folder where no lock file can be made (read-
    // only media) goes on unlocked: nobody can change the archive there either.
    bool take(const std::filesystem::path &table, Mode mode, std::string *error);
    void release();

private:
    std::filesystem::path path_;
    Mode mode_ = shared;
#if defined(_WIN32)
    void *handle_ = reinterpret_cast<void *>(-1);
#else
    int fd_ = -1;
#endif
};

// ---- changing an archive

struct ArchiveFiles {
    std::filesystem::path table;
    std::filesystem::path data;
};

// Takes the lock an archive's readers take; when a killed run left a change under way,
// first takes the exclusive lock and settles it. False with the reason; `note` tells of a
// settled change.
bool lock_for_reading(const ArchiveFiles &archive, ArchiveLock *lock, std::string *note, std::string *error);

// Takes the exclusive lock a writer takes, completes or undoes a change a killed run left
// (`note` says which) and removes what killed runs left in the archive's folder. False
// with the reason.
bool lock_for_writing(const ArchiveFiles &archive, ArchiveLock *lock, std::string *note, std::string *error);

// Whether `path`, with every link in it followed, lies inside `folder` (a path with no
// links in it); `resolved` is where it leads. A path that does not exist counts as inside
// (it is reported as missing where it is read).
bool lies_inside(const std::filesystem::path &folder, const std::filesystem::path &path, std::filesystem::path *resolved);

// pack: the new data file is written to new_data() (created by begin()); commit() writes
// the new table beside the old one and gives both the archive's names.
class PackCommit {
public:
    explicit PackCommit(const ArchiveFiles &archive) : archive_(archive) {}
    ~PackCommit();
    bool begin(std::string *error);
    RawFile &new_data() { return data_; }
    // Flushes both files, keeps the earlier table, records the intent, and renames the new
    // files over the archive's. True only when the new archive is on the disk; otherwise
    // `error` says why and whether the earlier archive is as it was.
    bool commit(const std::vector<uint8_t> &table, std::string *error);

private:
    ArchiveFiles archive_;
    RawFile data_;
    bool begun_ = false, done_ = false;
};

// replace: new bytes go into the data file only where the current table refers to nothing
// (free space, or past its end); the new table takes the table's name in one rename.
class ReplaceCommit {
public:
    explicit ReplaceCommit(const ArchiveFiles &archive) : archive_(archive) {}
    ~ReplaceCommit();
    // Opens the data file (of `data_size` bytes now) and records the intent.
    bool begin(uint64_t data_size, std::string *error);
    RawFile &data() { return data_; }
    // Flushes the data file, writes the new table beside the old one and renames it over.
    bool commit(const std::vector<uint8_t> &table, std::string *error);

private:
    void undo();
    ArchiveFiles archive_;
    RawFile data_;
    uint64_t old_size_ = 0;
    bool begun_ = false, done_ = false;
};

} // namespace spihost

#endif
