// File handling for the commands that write archives and pictures: every output is
// written to a new file beside its target and takes the target's name only when it is
// complete, so a failed or interrupted run leaves any earlier file of that name as it was;
// and no output may be one of the command's own inputs, by file identity.
#ifndef TOOLS_SPIHOST_MODDING_FILES_H
#define TOOLS_SPIHOST_MODDING_FILES_H

#include <stdint.h>
#include <stdio.h>

#include <filesystem>
#include <string>
#include <vector>

namespace spihost {

// Tables are read whole; 256 MiB holds over 14 million records.
constexpr uint64_t kLargestTable = 256u << 20;

// A path given as UTF-8 text (as spihost holds every path) as a file-system path.
std::filesystem::path path_from_text(const std::string &text);

// A file-system path as UTF-8 text for messages.
std::string text_from_path(const std::filesystem::path &path);

// Opens a file for reading; null when it cannot be opened.
FILE *open_for_reading(const std::filesystem::path &path);

// The size of a regular file. False, with the reason in *error, when it is missing, not a
// regular file or cannot be read.
bool regular_file_size(const std::filesystem::path &path, uint64_t *size, std::string *error);

// Reads a whole regular file of at most `limit` bytes. False with the reason.
bool read_whole(const std::filesystem::path &path, uint64_t limit, std::vector<uint8_t> *bytes, std::string *error);

// Whether two paths name the same existing file (by identity: links, case and other
// spellings included).
bool same_file(const std::filesystem::path &a, const std::filesystem::path &b);

// The message for the last failed C library call (errno).
std::string errno_text();

// An output under construction: a new file beside `target`, created exclusively. commit()
// gives it the target's name (replacing the directory entry of an earlier file, never
// writing through it); without a commit it is removed when the object goes.
class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile();
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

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

private:
    friend bool commit_both(PendingFile *first, PendingFile *second, std::string *error);
    void discard();
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    FILE *stream_ = nullptr;
    bool committed_ = false;
};

} // namespace spihost

#endif

namespace spihost {

// Commits two outputs that belong together (an archive's data file and its table): when
// the second cannot take its name, the first target gets its earlier file back (kept
// under a hard link meanwhile, where the file system has them), so a failure leaves both
// as they were. False with the reason.
bool commit_both(PendingFile *first, PendingFile *second, std::string *error);

// The file at `path`, or when no file has that exact name, the first file in its folder
// (in name order) whose name equals it without regard to ASCII case: archives copied
// from a disc have upper-case names, and the data file's name is derived in lower case.
std::filesystem::path existing_spelling(const std::filesystem::path &path);

// The bind data file's path for a table path (the table path with ".dat" for its final
// ".tbl", by the archive's own rule), as spelled on disk. False when the table path has
// no such ending or its data path would not fit in MAX_PATH bytes, as for the plug-in.
bool data_file_for(const std::string &table, std::filesystem::path *data);

} // namespace spihost
