/*
 * Gives the writing commands their file handling. Paths go between UTF-8 text and file-system
 * paths, and small regular files are read whole under a size limit. Each output is a PendingFile:
 * create() makes an exclusive temporary file beside the target, write() or stream() fills it, and
 * commit() closes it and renames it onto the target. Without a commit, the destructor removes the
 * temporary file. commit_both pairs two such files so that a failed second rename puts the first
 * target back. existing_spelling and data_file_for find the data file beside a table as it is
 * spelled on disk.
 */
#include "tools/spihost/modding_files.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "archive/bind_table.h"
#include "frame/spi_abi.h"
#include "tools/spihost/modding.h"
#include "tools/spihost/system.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace spihost {

// On Windows the text is read as UTF-8; elsewhere its bytes become the native path unchanged.
fs::path path_from_text(const std::string &text) {
#if defined(_WIN32)
    return fs::u8path(text);
#else
    return fs::path(text);
#endif
}

std::string text_from_path(const fs::path &path) {
#if defined(_WIN32)
    return path.u8string();
#else
    return path.string();
#endif
}

FILE *open_for_reading(const fs::path &path) {
#if defined(_WIN32)
    return _wfopen(path.c_str(), L"rb");
#else
    return fopen(path.c_str(), "rb");
#endif
}

// fs::status follows links, so a link to a regular file counts as one. A status error is reported
// like a missing path, as "no such file".
bool regular_file_size(const fs::path &path, uint64_t *size, std::string *error) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        *error = "no such file";
        return false;
    }
    if (!fs::is_regular_file(status)) {
        *error = fs::is_directory(status) ? "is a folder, not a file" : "is not a regular file";
        return false;
    }
    *size = fs::file_size(path, ec);
    if (ec) {
        *error = ec.message();
        return false;
    }
    return true;
}

// The size is checked against the limit before anything is allocated. A file that shrinks after
// its size is taken fails as not read whole. Bytes added after that point are not read.
bool read_whole(const fs::path &path, uint64_t limit, std::vector<uint8_t> *bytes, std::string *error) {
    uint64_t size = 0;
    if (!regular_file_size(path, &size, error)) return false;
    if (size > limit) {
        *error = "is too large (" + std::to_string(size) + " bytes)";
        return false;
    }
    FILE *f = open_for_reading(path);
    if (!f) {
        *error = "cannot be opened: " + errno_text();
        return false;
    }
    bytes->assign(static_cast<size_t>(size), 0);
    // An empty file skips fread and succeeds with an empty vector.
    const size_t got = size ? fread(bytes->data(), 1, bytes->size(), f) : 0;
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed || got != bytes->size()) {
        *error = "could not be read whole";
        return false;
    }
    return true;
}

// When file_id fails for either path the answer is false, so a path that does not exist yet never
// matches another.
bool same_file(const fs::path &a, const fs::path &b) {
    FileId x, y;
    return file_id(text_from_path(a), true, &x) && file_id(text_from_path(b), true, &y) && x == y;
}

std::string errno_text() {
    return strerror(errno);
}

PendingFile::~PendingFile() {
    if (!committed_) discard();
}

// Can be called more than once: the stream and the temporary name are cleared, so a later call
// does nothing. Close and removal errors are ignored here.
void PendingFile::discard() {
    if (stream_) fclose(stream_);
    stream_ = nullptr;
    if (!temporary_.empty()) {
        std::error_code ec;
        fs::remove(temporary_, ec);
        temporary_.clear();
    }
}

// target_ is set first, so the messages of later calls name the target.
bool PendingFile::create(const fs::path &target, std::string *error) {
    target_ = target;
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        *error = "cannot write " + text_from_path(target) + ": its folder does not exist";
        return false;
    }
    if (fs::is_directory(target, ec)) {
        *error = "cannot write " + text_from_path(target) + ": it is a folder";
        return false;
    }
    // A name of its own beside the target, so that the final rename stays on one file
    // system; created exclusively, so nothing that exists is ever opened.
#if defined(_WIN32)
    const unsigned long self = GetCurrentProcessId();
#else
    const unsigned long self = static_cast<unsigned long>(getpid());
#endif
    // Candidates look like ".NAME.PID-N.tmp". For out.tbl in process 4242 they run
    // ".out.tbl.4242-0.tmp", "-1" and so on up to "-99". Only EEXIST moves on to the next name;
    // any other error ends the attempt.
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate =
            folder / path_from_text("." + text_from_path(target.filename()) + "." + std::to_string(self) + "-" +
                                    std::to_string(attempt) + ".tmp");
#if defined(_WIN32)
        const int fd = _wopen(candidate.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
        const int fd = open(candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
#endif
        if (fd < 0) {
            if (errno == EEXIST) continue;
            *error = "cannot write " + text_from_path(target) + ": " + errno_text();
            return false;
        }
#if defined(_WIN32)
        stream_ = _fdopen(fd, "wb");
#else
        stream_ = fdopen(fd, "wb");
#endif
        // Recorded before the stream is checked, so that discard() removes the created file even
        // when no stream could be made.
        temporary_ = candidate;
        if (!stream_) {
            *error = "cannot write " + text_from_path(target) + ": " + errno_text();
#if defined(_WIN32)
            // The failed fdopen leaves the descriptor open, and discard() only closes stream_, so
            // it is closed here.
            _close(fd);
#else
            ::close(fd);
#endif
            discard();
            return false;
        }
        return true;
    }
    *error = "cannot write " + text_from_path(target) + ": no free temporary name beside it";
    return false;
}

// Needs the stream of a successful create(). A size of zero writes nothing and succeeds.
bool PendingFile::write(const void *bytes, size_t size, std::string *error) {
    if (size && fwrite(bytes, 1, size, stream_) != size) {
        *error = "cannot write " + text_from_path(target_) + ": " + errno_text();
        return false;
    }
    return true;
}

// stream_ is cleared first, so a second close or a discard never closes it again. A stream that is
// already closed answers true, which lets commit() follow an explicit close().
bool PendingFile::close(std::string *error) {
    if (!stream_) return true;
    FILE *f = stream_;
    stream_ = nullptr;
    errno = 0;
    const bool flushed = fflush(f) == 0;
    // fclose may overwrite errno, so the flush's reason is kept and preferred in the message.
    const int saved = errno;
    const bool closed = fclose(f) == 0;
    if (!flushed || !closed) {
        errno = saved ? saved : errno;
        *error = "cannot write " + text_from_path(target_) + ": " + errno_text();
        return false;
    }
    return true;
}

// When the rename fails, temporary_ stays set and committed_ stays false, so the destructor
// removes the temporary file.
bool PendingFile::commit(std::string *error) {
    if (!close(error)) return false;
#if defined(_WIN32)
    const bool moved = MoveFileExW(temporary_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    // MoveFileExW does not set errno, so the message always reports EACCES, whatever the Windows
    // error was.
    if (!moved) errno = EACCES;
#else
    const bool moved = rename(temporary_.c_str(), target_.c_str()) == 0;
#endif
    if (!moved) {
        *error = "cannot replace " + text_from_path(target_) + ": " + errno_text();
        return false;
    }
    temporary_.clear();
    committed_ = true;
    return true;
}

} // namespace spihost

namespace spihost {

fs::path existing_spelling(const fs::path &path) {
#if defined(_WIN32)
    return path; // the file system itself ignores case
#else
    // The rule the plug-ins' platform layer follows, so both find the same file.
    std::string spelled(path.native().size() + 1, '\0');
    // The buffer has one byte more than the path for the terminator. When no spelling is found,
    // the path is returned as given.
    if (!win32compat_existing_spelling(path.c_str(), &spelled[0], spelled.size())) return path;
    // The result is cut back to the given path's length, since the spelling found differs from it
    // only in ASCII case.
    spelled.resize(path.native().size());
    return fs::path(spelled);
#endif
}

bool data_file_for(const std::string &table, fs::path *data) {
    char buffer[MAX_PATH];
    // A false answer from data_path_for passes straight through, and *data is left untouched.
    if (!data_path_for(table.c_str(), buffer)) return false;
    *data = existing_spelling(path_from_text(buffer));
    return true;
}

bool commit_both(PendingFile *first, PendingFile *second, std::string *error) {
    // Both are closed before either is renamed, so a late write error leaves both targets as they
    // were.
    if (!first->close(error) || !second->close(error)) return false;
    std::error_code ec;
    fs::path backup;
    // symlink_status also sees a link that points nowhere. The backup is a hard link named after
    // the first temporary file plus ".old". When the link cannot be made there is no backup, and a
    // failed second commit then leaves the first target replaced.
    if (fs::exists(fs::symlink_status(first->target_, ec))) {
        backup = first->temporary_;
        backup += ".old";
        fs::create_hard_link(first->target_, backup, ec);
        if (ec) backup.clear();
    }
    bool ok = first->commit(error);
    // If the first commit fails, the second is never tried, and its destructor removes its
    // temporary file.
    if (ok && !second->commit(error)) {
        ok = false;
        if (!backup.empty()) {
            // Renaming the backup over the target restores the earlier file. If this rename fails,
            // the backup is removed below.
            fs::rename(backup, first->target_, ec);
            if (!ec) backup.clear();
        }
    }
    // On success, or after a restore that failed, the extra link is dropped. The earlier file's
    // data is still reachable through the target or through nothing.
    if (!backup.empty()) fs::remove(backup, ec);
    return ok;
}

int failure(const std::string &message) {
    say(message);
    return kExitFailed;
}

} // namespace spihost
