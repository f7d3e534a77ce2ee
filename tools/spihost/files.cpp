#include "tools/spihost/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <cstdlib>

#include "archive/bind_table.h"
#include "frame/byte_order.h"
#include "tools/spihost/messages.h"
#include "tools/spihost/names.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace spihost {

namespace {

// The number the system gives this run.
unsigned long process_id() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

// The message for the last failed C library call (errno).
std::string errno_text() {
    return strerror(errno);
}

// Opens a file for reading; null when it cannot be opened.
FILE *open_for_reading(const fs::path &path) {
#if defined(_WIN32)
    return _wfopen(path.c_str(), L"rb");
#else
    return fopen(path.c_str(), "rb");
#endif
}

} // namespace

#if defined(_WIN32)
namespace {

// A path's text for the wide calls. Text that is not UTF-8 holds names as stored
// (--name-encoding raw): bytes in the system's code page, as the plug-ins and the viewer
// name their files too.
std::wstring wide(const std::string &text) {
    if (text.empty()) return std::wstring();
    const UINT page = is_utf8(text) ? CP_UTF8 : CP_ACP;
    const int n = MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()), &w[0], n);
    return w;
}

} // namespace

std::string utf8_from_wide(const wchar_t *text) {
    const std::wstring w = text;
    if (w.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}
#endif

std::string program_folder() {
#if defined(_WIN32)
    wchar_t path[32768];
    const DWORD n = GetModuleFileNameW(nullptr, path, 32768);
    if (n == 0 || n >= 32768) return ".";
    return fs::path(std::wstring(path, n)).parent_path().u8string();
#else
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
#endif
}

std::vector<std::string> files_ending_in(const std::string &folder, const std::string &suffix) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(fs::u8path(folder), ec)) {
        std::string name = e.path().filename().u8string();
        if (name.size() < suffix.size()) continue;
        std::string tail = name.substr(name.size() - suffix.size());
        std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return char(tolower(c)); });
        if (tail == suffix && e.is_regular_file(ec)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

char path_separator() {
#if defined(_WIN32)
    return '\\';
#else
    return '/';
#endif
}

std::string join_path(const std::string &folder, const std::string &leaf) {
    if (folder.empty()) return leaf;
    const char last = folder.back();
    if (last == '/' || last == '\\') return folder + leaf;
    const bool slashes = folder.find('/') != std::string::npos && folder.find('\\') == std::string::npos;
    return folder + (slashes ? '/' : path_separator()) + leaf;
}

std::string leaf_of(const std::string &path) {
    const size_t slash = path.find_last_of(path_separator() == '/' ? "/" : "/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string plugin_path(const std::string &path) {
#if defined(_WIN32)
    const std::wstring w = wide(path);
    auto to_ansi = [](const std::wstring &text, std::string *out) {
        if (text.empty()) return out->clear(), true;
        BOOL used_default = FALSE;
        const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                                          nullptr, 0, nullptr, &used_default);
        out->assign(static_cast<size_t>(n), '\0');
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()), &(*out)[0], n,
                            nullptr, &used_default);
        return used_default == FALSE;
    };
    std::string ansi;
    if (to_ansi(w, &ansi)) return ansi;
    wchar_t short_path[MAX_PATH];
    const DWORD n = GetShortPathNameW(w.c_str(), short_path, MAX_PATH);
    std::string shorter;
    if (n > 0 && n < MAX_PATH && to_ansi(std::wstring(short_path, n), &shorter)) return shorter;
    return ansi;
#else
    return path;
#endif
}

bool is_directory(const std::string &path) {
    std::error_code ec;
    return fs::is_directory(fs::u8path(path), ec);
}

bool make_folders(const std::string &folder, std::string *reason) {
    std::error_code ec;
    const fs::path p = fs::u8path(folder);
    fs::create_directories(p, ec);
    if (fs::is_directory(p)) return true;
    *reason = ec ? ec.message() : std::string("Not a directory");
    return false;
}

FileIdentity file_identity(const std::string &path, bool follow) {
    FileIdentity id = {false, 0, 0};
#if defined(_WIN32)
    const HANDLE h = CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                                 nullptr);
    if (h == INVALID_HANDLE_VALUE) return id;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info))
        id = {true, info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    CloseHandle(h);
#else
    struct stat st;
    if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) == 0)
        id = {true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
#endif
    return id;
}

bool folder_ignores_case(const std::string &folder) {
#if defined(_WIN32)
    (void)folder;
    return true;
#else
    // Named as every file spihost has under way (and locked meanwhile), so that a run
    // killed while it looks leaves nothing the next run does not recognise.
    const std::string lower = folder + "/.spihost-" + std::to_string(process_id()) + "-0.tmp";
    const std::string upper = folder + "/.SPIHOST-" + std::to_string(process_id()) + "-0.TMP";
    RawFile probe;
    std::string ignored;
    if (!probe.create_new(lower, &ignored)) return false;
    const bool same = same_file(file_identity(lower, false), file_identity(upper, false));
    unlink(lower.c_str());
    return same;
#endif
}

std::string case_key(const std::string &name) {
#if defined(_WIN32)
    std::wstring w = wide(name);
    if (!w.empty()) CharUpperBuffW(&w[0], static_cast<DWORD>(w.size()));
    return utf8_from_wide(w.c_str());
#else
    return ascii_folded(name);
#endif
}

WriteResult write_file(const std::string &path, const void *bytes, size_t size, bool keep_old,
                       const std::vector<FileIdentity> &protect, std::string *reason) {
    // One look at the path answers whether something is there and what it is; when
    // nothing is, the output does not look again.
    const FileIdentity id = file_identity(path, false);
    if (id.known) {
        for (const FileIdentity &own : protect)
            if (same_file(id, own)) return WriteResult::protected_file;
        if (keep_old) return WriteResult::kept;
    }
    OutputFile out;
    std::string error;
    // Not flushed one by one: an extraction of thousands of files would wait on the disk
    // for each; a kill still leaves no part file under an entry's name.
    if (out.create(path_from_text(path), &error, false, !id.known) && out.write(bytes, size, &error) &&
        out.commit(&error))
        return WriteResult::written;
    *reason = out.reason();
    return WriteResult::failed;
}

// ---------------------------------------------------------------------------------------
fs::path path_from_text(const std::string &text) {
#if defined(_WIN32)
    return fs::path(wide(text));
#else
    return fs::u8path(text);
#endif
}

std::string text_from_path(const fs::path &path) { return path.u8string(); }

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

std::string input_problem(const std::string &path) {
    std::error_code ec;
    const fs::path p = path_from_text(path);
    const fs::file_status status = fs::status(p, ec);
    if (!fs::exists(status)) return "no such file";
    if (fs::is_directory(status)) return "is a folder, not a file";
    if (!fs::is_regular_file(status)) // a FIFO would hold the open
        return fs::is_fifo(status) ? "is a FIFO (a named pipe), not a file" : "is not a regular file";
    FILE *f = open_for_reading(p);
    if (!f) return "cannot be read: " + errno_text();
    std::fclose(f);
    return std::string();
}

namespace {

constexpr char kNotWhole[] = "could not be read whole";

// Opens a regular file of at most `limit` bytes for reading, and tells its size; null with
// the reason.
FILE *open_within(const fs::path &path, uint64_t limit, uint64_t *size, std::string *error) {
    if (!regular_file_size(path, size, error)) return nullptr;
    if (*size > limit) {
        *error = "is too large (" + std::to_string(*size) + " bytes)";
        return nullptr;
    }
    FILE *f = open_for_reading(path);
    if (!f) *error = "cannot be opened: " + errno_text();
    return f;
}

} // namespace

bool read_whole(const fs::path &path, uint64_t limit, std::vector<uint8_t> *bytes, std::string *error) {
    uint64_t size = 0;
    FILE *f = open_within(path, limit, &size, error);
    if (!f) return false;
    bytes->assign(static_cast<size_t>(size), 0);
    const size_t got = size ? fread(bytes->data(), 1, bytes->size(), f) : 0;
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed || got != bytes->size()) {
        *error = kNotWhole;
        return false;
    }
    return true;
}

bool read_in_parts(const fs::path &path, uint64_t limit, size_t part,
                   const std::function<void(const uint8_t *bytes, size_t size)> &take, uint64_t *size,
                   std::string *error) {
    FILE *f = open_within(path, limit, size, error);
    if (!f) return false;
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(part, 1), *size)));
    bool failed = false;
    for (uint64_t left = *size; left > 0 && !failed;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
        failed = fread(buffer.data(), 1, want, f) != want;
        if (!failed) take(buffer.data(), want);
        left -= want;
    }
    failed = failed || ferror(f) != 0;
    fclose(f);
    if (failed) *error = kNotWhole;
    return !failed;
}

bool same_file(const fs::path &a, const fs::path &b) {
    return same_file(file_identity(text_from_path(a), true), file_identity(text_from_path(b), true));
}

fs::path existing_spelling(const fs::path &path) {
#if defined(_WIN32)
    // The file system finds it in any case; its own spelling is the one it holds.
    WIN32_FIND_DATAW found;
    if (path.filename().native().find_first_of(L"*?") != std::wstring::npos) return path;
    const HANDLE h = FindFirstFileW(path.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return path;
    FindClose(h);
    return path.parent_path() / found.cFileName;
#else
    // As the plug-ins find it, so that both name the same file.
    std::string spelled(path.native().size() + 1, '\0');
    if (!spelling_on_disk(path.c_str(), &spelled[0], spelled.size())) return path;
    spelled.resize(std::strlen(spelled.c_str()));
    return fs::path(spelled);
#endif
}

bool copy_into(RawFile *out, uint64_t at, const fs::path &from, uint64_t size, std::vector<uint8_t> *buffer,
               std::string *error) {
    FILE *in = open_for_reading(from);
    if (!in) {
        *error = text_from_path(from) + ": cannot be opened: " + errno_text();
        return false;
    }
    uint64_t left = size;
    bool ok = true;
    while (left && ok) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer->size()));
        const size_t got = fread(buffer->data(), 1, want, in);
        if (got != want) {
            *error = text_from_path(from) + ": " + (ferror(in) ? "cannot be read" : "became shorter while being packed");
            ok = false;
            break;
        }
        std::string why;
        ok = out->write_at(at, buffer->data(), got, &why);
        if (!ok) *error = "cannot write " + text_from_path(out->path()) + ": " + why;
        at += got;
        left -= got;
    }
    if (ok && fgetc(in) != EOF) {
        *error = text_from_path(from) + ": became longer while being packed";
        ok = false;
    }
    fclose(in);
    return ok;
}

// ---------------------------------------------------------------------------------------
// Changing archives: test hooks, raw files, locks, commits, standard output

namespace {

#if defined(_WIN32)
HANDLE as_handle(void *h) { return static_cast<HANDLE>(h); }

// The words for the last failed Windows call, in errno's words where it has them, so
// that both builds say "No space left on device" and "Permission denied" alike.
std::string last_error_text() {
    const DWORD code = GetLastError();
    switch (code) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: errno = ENOSPC; return errno_text();
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: errno = EACCES; return errno_text();
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; return errno_text();
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: errno = EEXIST; return errno_text();
    default: break;
    }
    char *message = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 0, reinterpret_cast<char *>(&message), 0, nullptr);
    std::string text = message ? message : "system error " + std::to_string(code);
    if (message) LocalFree(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    return text;
}
#endif

// The reason of the last failed system call, or the hook's words for an injected one.
std::string injected_reason() { return "Input/output error (injected for a test)"; }

bool exists_here(const fs::path &path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool remove_file(const fs::path &path) {
    std::error_code ec;
    fs::remove(path, ec);
    return !ec;
}

// FNV-1a, 64 bits: enough to tell the new table from the one it replaces.
uint64_t fingerprint(const std::vector<uint8_t> &bytes) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

bool read_all(const fs::path &path, std::vector<uint8_t> *bytes) {
    std::string reason;
    return read_whole(path, kLargestTable, bytes, &reason);
}

// ---------------------------------------------------------------------------------------
// Test hooks
//
// SPIHOST_TEST_HOOK=crash:STEP ends the program at once at the named step, as a kill
// would; SPIHOST_TEST_HOOK=fail:STEP[,STEP...] makes the named steps fail as a system call
// would. Without the variable (as people run spihost) nothing happens. The tests use them
// where they cannot stop the program at a system call from outside (under Wine).
bool injected_failure(const char *step) {
    static const char *hook = getenv("SPIHOST_TEST_HOOK");
    if (!hook || !*hook) return false;
    const std::string text = hook;
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    const std::string kind = text.substr(0, colon);
    const std::string steps = "," + text.substr(colon + 1) + ",";
    if (steps.find("," + std::string(step) + ",") == std::string::npos) return false;
    if (kind == "crash") {
        fflush(nullptr);
#if defined(_WIN32)
        TerminateProcess(GetCurrentProcess(), 137);
#endif
        _exit(137);
    }
    return kind == "fail";
}

} // namespace

// ---------------------------------------------------------------------------------------
// RawFile

RawFile::~RawFile() {
    std::string ignored;
    close(&ignored);
}

bool RawFile::create_new(const fs::path &path, std::string *error) {
    path_ = path;
    end_ = 0;
#if defined(_WIN32)
    // Opened without delete sharing: another run's cleaning cannot remove it meanwhile.
    fd_ = _wopen(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) flock(fd_, LOCK_EX); // under way: another run's cleaning leaves it alone
#endif
    if (fd_ < 0) return *error = errno_text(), false;
    return true;
}

#if !defined(_WIN32)
bool RawFile::create_unnamed(const fs::path &folder) {
    // Named through /proc at the end: without it there is no way to name it.
    static const bool proc_there = access("/proc/self/fd", X_OK) == 0;
    if (!proc_there) return false;
    path_.clear();
    end_ = 0;
    fd_ = open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0666);
    return fd_ >= 0;
}

bool RawFile::link_as(const fs::path &path, std::string *error) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return *error = errno_text(), false;
    path_ = path;
    return true;
}
#endif

bool RawFile::open_existing(const fs::path &path, std::string *error) {
    path_ = path;
#if defined(_WIN32)
    fd_ = _wopen(path.c_str(), _O_RDWR | _O_BINARY | _O_NOINHERIT);
    struct _stati64 st;
    if (fd_ < 0 || _fstati64(fd_, &st) != 0) return *error = errno_text(), false;
#else
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0) return *error = errno_text(), false;
#endif
    if (!S_ISREG(st.st_mode)) return *error = "is not a regular file", false;
    end_ = static_cast<uint64_t>(st.st_size);
    return true;
}

bool RawFile::write_at(uint64_t position, const void *bytes, size_t size, std::string *error) {
    if (injected_failure("write")) return *error = injected_reason(), false;
    const char *p = static_cast<const char *>(bytes);
    uint64_t at = position;
    size_t left = size;
    while (left > 0) {
#if defined(_WIN32)
        const unsigned chunk = static_cast<unsigned>(std::min<size_t>(left, 1u << 24));
        const int done = _lseeki64(fd_, static_cast<__int64>(at), SEEK_SET) < 0 ? -1 : _write(fd_, p, chunk);
#else
        const ssize_t done = pwrite(fd_, p, left, static_cast<off_t>(at));
        if (done < 0 && errno == EINTR) continue;
#endif
        if (done < 0) return *error = errno_text(), false;
        if (done == 0) return *error = strerror(ENOSPC), false;
        p += done;
        at += static_cast<uint64_t>(done);
        left -= static_cast<size_t>(done);
    }
    end_ = std::max(end_, at);
    return true;
}

bool RawFile::append(const void *bytes, size_t size, std::string *error) {
    return write_at(end_, bytes, size, error);
}

bool RawFile::truncate(uint64_t size, std::string *error) {
#if defined(_WIN32)
    if (_chsize_s(fd_, static_cast<__int64>(size)) != 0) return *error = errno_text(), false;
#else
    if (ftruncate(fd_, static_cast<off_t>(size)) != 0) return *error = errno_text(), false;
#endif
    end_ = size;
    return true;
}

bool RawFile::sync(std::string *error) {
    if (injected_failure("sync")) return *error = injected_reason(), false;
#if defined(_WIN32)
    if (_commit(fd_) != 0) return *error = errno_text(), false;
#else
    if (fsync(fd_) != 0) return *error = errno_text(), false;
#endif
    return true;
}

void RawFile::take_mode_of(const fs::path &model) {
#if defined(_WIN32)
    const DWORD attributes = GetFileAttributesW(model.c_str());
    read_only_ = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
#else
    struct stat st;
    if (stat(model.c_str(), &st) == 0 && S_ISREG(st.st_mode) && fd_ >= 0) {
        mode_ = st.st_mode & 07777;
        set_mode_ = true;
        // Owner's write permission stays while spihost writes; the rest now.
        fchmod(fd_, static_cast<mode_t>(mode_ | S_IWUSR));
    }
#endif
}

bool RawFile::close(std::string *error) {
    if (fd_ < 0) return true;
    bool ok = true;
#if defined(_WIN32)
    if (_close(fd_) != 0) ok = false, *error = errno_text();
    if (read_only_) SetFileAttributesW(path_.c_str(), FILE_ATTRIBUTE_READONLY);
    read_only_ = false;
#else
    if (set_mode_ && fchmod(fd_, static_cast<mode_t>(mode_)) != 0) ok = false, *error = errno_text();
    set_mode_ = false;
    if (::close(fd_) != 0 && ok) ok = false, *error = errno_text();
#endif
    fd_ = -1;
    return ok;
}

namespace {

// Makes a folder's entries (new names, renames, removals) durable. False with the reason.
bool sync_folder(const fs::path &folder, std::string *error) {
    if (injected_failure("sync-folder")) return *error = injected_reason(), false;
#if defined(_WIN32)
    // Renames are made write-through (rename_over); Windows has no folder flush for
    // programs without backup rights.
    (void)folder;
    return true;
#else
    const fs::path where = folder.empty() ? fs::path(".") : folder;
    const int fd = open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return *error = strerror(errno), false;
    const bool ok = fsync(fd) == 0 || errno == EINVAL; // some file systems cannot flush folders
    const int saved = errno;
    ::close(fd);
    if (!ok) *error = strerror(saved);
    return ok;
#endif
}

// Gives `from` the name `to`, replacing any file there, durably on Windows (write-through).
// False with the system's reason.
bool rename_over(const fs::path &from, const fs::path &to, std::string *error) {
#if defined(_WIN32)
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return *error = last_error_text(), false;
#else
    if (rename(from.c_str(), to.c_str()) != 0) return *error = strerror(errno), false;
#endif
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------
// OutputFile

namespace {

fs::path folder_of(const fs::path &target) {
    return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

// The name of a file under way beside a target, attempt by attempt: named as every file
// spihost has under way, so that the next run in the folder recognises one a killed run
// left.
fs::path temporary_name(const fs::path &folder, unsigned attempt) {
    return folder / path_from_text(".spihost-" + std::to_string(process_id()) + "-" + std::to_string(attempt + 1000) +
                                   ".tmp");
}

} // namespace

OutputFile::~OutputFile() {
    if (!committed_) discard();
}

void OutputFile::discard() {
    std::string ignored;
    file_.close(&ignored);
    if (!temporary_.empty()) {
        std::error_code ec;
        fs::remove(temporary_, ec);
        temporary_.clear();
    }
}

bool OutputFile::create(const fs::path &target, std::string *error, bool durable, bool target_absent) {
    target_ = target;
    durable_ = durable;
    const fs::path folder = folder_of(target);
    // One look at the target (extract writes thousands of files), none when the caller
    // has just found nothing there: a folder there is refused, and a file replaced keeps
    // its permissions (a read-only data file stays read-only). A missing folder shows
    // when the temporary file cannot be made.
    std::error_code ec;
    const fs::file_status there =
        target_absent ? fs::file_status(fs::file_type::not_found) : fs::symlink_status(target, ec);
    if (fs::is_directory(there)) return fail("it is a folder", error);
#if !defined(_WIN32)
    // A new file is made without a name and named once whole: one entry made in the
    // folder instead of two names, and nothing left behind when the run is killed.
    unnamed_ = there.type() == fs::file_type::not_found && file_.create_unnamed(folder);
    if (unnamed_) return true;
#endif
    // A name of its own beside the target, so that the final rename stays on one file
    // system; created exclusively, so nothing that exists is ever opened.
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = temporary_name(folder, attempt);
        std::string why;
        if (file_.create_new(candidate, &why)) {
            temporary_ = candidate;
#if !defined(_WIN32)
            if (fs::is_regular_file(there)) file_.take_mode_of(target);
#endif
            return true;
        }
        if (errno == EEXIST) continue;
        if (errno == ENOENT && !fs::is_directory(folder, ec)) return fail("its folder does not exist", error);
        return fail(why, error);
    }
    return fail("no free temporary name beside it", error);
}

bool OutputFile::fail(const std::string &why, std::string *error, const char *what) {
    reason_ = why;
    *error = what + text_from_path(target_) + ": " + why;
    return false;
}

bool OutputFile::write(const void *bytes, size_t size, std::string *error) {
    std::string why;
    return file_.append(bytes, size, &why) || fail(why, error);
}

bool OutputFile::close(std::string *error) {
    std::string why;
    // On the disk before it takes its name, when asked: a power loss then cannot leave an
    // empty file there. A file without a name stays open until it has one.
    if (file_.is_open() && ((durable_ && !file_.sync(&why)) || (!unnamed_ && !file_.close(&why)))) {
        file_.close(&why);
        return fail(why, error);
    }
    return true;
}

bool OutputFile::commit(std::string *error) {
    std::string why;
    if (!close(error)) return false;
#if !defined(_WIN32)
    if (unnamed_) {
        unnamed_ = false;
        const bool linked = file_.link_as(target_, &why);
        // Something that took the name meanwhile is replaced as a named file would replace
        // it: through a temporary name.
        for (unsigned attempt = 0; !linked && errno == EEXIST && attempt < 100; ++attempt) {
            const fs::path candidate = temporary_name(folder_of(target_), attempt);
            if (file_.link_as(candidate, &why)) {
                temporary_ = candidate;
                break;
            }
        }
        std::string closing;
        const bool closed = file_.close(&closing);
        if (!linked && temporary_.empty()) return fail(why, error);
        if (!closed) {
            if (linked) remove_file(target_); // nothing is left under the name when it fails
            return fail(closing, error);
        }
        if (linked) {
            committed_ = true;
            return true;
        }
    }
#endif
    if (!rename_over(temporary_, target_, &why)) return fail(why, error, "cannot replace ");
    temporary_.clear();
    committed_ = true;
    return true;
}

// ---------------------------------------------------------------------------------------
// spihost's own files

namespace {

// ".LEAF.spihost-ROLE" beside `target`.
fs::path beside(const fs::path &target, const char *role) {
    return target.parent_path() / path_from_text("." + text_from_path(target.filename()) + ".spihost-" + role);
}

// ".spihost-PID-N.tmp" (and ".part", as earlier versions named them).
bool is_temporary_name(const std::string &leaf) {
    const std::string head = ".spihost-";
    if (leaf.compare(0, head.size(), head) != 0) return false;
    size_t at = head.size();
    auto digits = [&] {
        const size_t start = at;
        while (at < leaf.size() && leaf[at] >= '0' && leaf[at] <= '9') ++at;
        return at > start;
    };
    if (!digits() || at >= leaf.size() || leaf[at] != '-') return false;
    ++at;
    if (!digits()) return false;
    const std::string tail = leaf.substr(at);
    return tail == ".tmp" || tail == ".part";
}

} // namespace

bool is_spihost_file(const std::string &leaf) {
    if (is_temporary_name(leaf)) return true;
    if (leaf.empty() || leaf[0] != '.') return false;
    for (const char *role : {".spihost-lock", ".spihost-commit", ".spihost-new", ".spihost-old"}) {
        const size_t n = strlen(role);
        if (leaf.size() > n && leaf.compare(leaf.size() - n, n, role) == 0) return true;
    }
    return false;
}

void remove_leftovers(const fs::path &folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!is_temporary_name(text_from_path(it->path().filename()))) continue;
        std::error_code kind;
        if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
#if defined(_WIN32)
        // A file under way is open without delete sharing: removing it fails.
        DeleteFileW(it->path().c_str());
#else
        // A file under way is locked by the run writing it.
        const int fd = open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) unlink(it->path().c_str());
        ::close(fd);
#endif
    }
}

// ---------------------------------------------------------------------------------------
// Locks

#if !defined(_WIN32)
namespace {

// Whether the file open as `fd` is still the one named `path` (a holder before may have
// removed the lock file as it let go).
bool still_named(int fd, const fs::path &path) {
    struct stat held, named;
    return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

} // namespace
#endif

bool ArchiveLock::take(const fs::path &table, Mode mode, std::string *error) {
    release();
    path_ = beside(table, "lock");
    mode_ = mode;
    bool said = false;
    auto wait_note = [&] {
        if (!said)
            say("waiting for another spihost run to finish with " + text_from_path(table) + " (it holds " +
                text_from_path(path_) + ")");
        said = true;
    };
    auto refused = [&](const std::string &why) {
        *error = "cannot take the lock " + text_from_path(path_) + ": " + why;
        return false;
    };
#if defined(_WIN32)
    const HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (mode == shared && (code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT)) return true;
        return refused(last_error_text());
    }
    const DWORD flags = mode == exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
    OVERLAPPED whole = {};
    if (!LockFileEx(h, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
        wait_note();
        OVERLAPPED again = {};
        if (!LockFileEx(h, flags, 0, 1, 0, &again)) {
            const std::string why = last_error_text();
            CloseHandle(h);
            return refused(why);
        }
    }
    handle_ = h;
    return true;
#else
    for (;;) {
        const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (mode == shared && (errno == EROFS || errno == EACCES || errno == EPERM)) return true;
            return refused(strerror(errno));
        }
        const int op = mode == exclusive ? LOCK_EX : LOCK_SH;
        int r = flock(fd, op | LOCK_NB);
        if (r != 0 && errno == EWOULDBLOCK) {
            wait_note();
            while ((r = flock(fd, op)) != 0 && errno == EINTR) {
            }
        }
        if (r != 0) {
            const std::string why = strerror(errno);
            ::close(fd);
            return refused(why);
        }
        // The holder before may have removed the lock file as it let go: then the lock
        // is on a file nobody else will look at, and it is taken again.
        if (still_named(fd, path_)) {
            fd_ = fd;
            return true;
        }
        ::close(fd);
    }
#endif
}

void ArchiveLock::release() {
#if defined(_WIN32)
    if (handle_ == reinterpret_cast<void *>(-1)) return;
    OVERLAPPED whole = {};
    UnlockFileEx(as_handle(handle_), 0, 1, 0, &whole);
    CloseHandle(as_handle(handle_));
    handle_ = reinterpret_cast<void *>(-1);
    // Fails while another run has it open (it is opened without delete sharing).
    DeleteFileW(path_.c_str());
#else
    if (fd_ < 0) return;
    // The lock file goes with the last holder: only one holding it alone may remove it.
    if ((mode_ == exclusive || flock(fd_, LOCK_EX | LOCK_NB) == 0) && still_named(fd_, path_)) unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
#endif
}

// ---------------------------------------------------------------------------------------
// Changes to an archive

namespace {

// What settle_archive found.
enum class Settled {
    clean,    // no change was under way
    finished, // a change under way was completed: the archive is the new one
    undone,   // a change under way was undone: the archive is the earlier one
    stuck     // a change under way could be neither completed nor undone (see the text)
};

// The intent record: what a change under way does, so that the next run can complete or
// undo it. Its last line is "end": a record cut short was never acted upon.
struct Intent {
    enum Kind { none, pack, replace } kind = none;
    bool had_table = false;       // pack: a table existed before
    uint64_t table_size = 0;      // pack: the new table's size and fingerprint
    uint64_t table_print = 0;
    uint64_t old_data_size = 0;   // replace: the data file's size before
};

bool read_intent(const fs::path &path, Intent *intent) {
    std::vector<uint8_t> bytes;
    if (!read_all(path, &bytes)) return false;
    const std::string text(bytes.begin(), bytes.end());
    char kind[16] = {0};
    unsigned had = 0;
    unsigned long long a = 0, b = 0;
    if (text.size() < 4 || text.compare(text.size() - 4, 4, "end\n") != 0) return false;
    if (sscanf(text.c_str(), "spihost change\n%15s", kind) != 1) return false;
    if (strcmp(kind, "pack") == 0 &&
        sscanf(text.c_str(), "spihost change\npack %u %llu %llx", &had, &a, &b) == 3) {
        intent->kind = Intent::pack;
        intent->had_table = had != 0;
        intent->table_size = a;
        intent->table_print = b;
        return true;
    }
    if (strcmp(kind, "replace") == 0 && sscanf(text.c_str(), "spihost change\nreplace %llu", &a) == 1) {
        intent->kind = Intent::replace;
        intent->old_data_size = a;
        return true;
    }
    return false;
}

bool write_intent(const fs::path &path, const Intent &intent, bool durable, std::string *error) {
    char text[160];
    if (intent.kind == Intent::pack)
        snprintf(text, sizeof text, "spihost change\npack %u %llu %llx\nend\n", intent.had_table ? 1u : 0u,
                 static_cast<unsigned long long>(intent.table_size),
                 static_cast<unsigned long long>(intent.table_print));
    else
        snprintf(text, sizeof text, "spihost change\nreplace %llu\nend\n",
                 static_cast<unsigned long long>(intent.old_data_size));
    remove_file(path);
    RawFile f;
    if (injected_failure("write-intent")) return *error = injected_reason(), false;
    if (!f.create_new(path, error) || !f.append(text, strlen(text), error) || (durable && !f.sync(error)) ||
        !f.close(error)) {
        f.close(error);
        remove_file(path);
        return false;
    }
    return true;
}

bool table_is(const fs::path &table, uint64_t size, uint64_t print) {
    std::vector<uint8_t> bytes;
    return read_all(table, &bytes) && bytes.size() == size && fingerprint(bytes) == print;
}

// The end of the last byte the table at `table` refers to.
uint64_t referenced_end(const fs::path &table) {
    std::vector<uint8_t> bytes;
    if (!read_all(table, &bytes)) return UINT64_MAX; // cannot tell: keep everything
    uint64_t end = 0;
    for (size_t at = 0; at + kTableRecordSize <= bytes.size(); at += kTableRecordSize) {
        const uint64_t offset = read_be32(&bytes[at + kRecordDataOffset]);
        const uint64_t size = read_be32(&bytes[at + kRecordSize]);
        if (size) end = std::max(end, offset + size);
    }
    return end;
}

// Undoes a pack whose data file has not taken its name: the earlier table back (or no
// table, when there was none). False when even that fails; `error` then says why.
bool undo_pack(const ArchiveFiles &a, const Intent &intent, std::string *error) {
    const fs::path old_table = beside(a.table, "old");
    std::string why;
    if (table_is(a.table, intent.table_size, intent.table_print)) {
        bool back = false;
        if (!injected_failure("restore-table")) {
            if (exists_here(old_table)) back = rename_over(old_table, a.table, &why);
            else if (!intent.had_table) back = remove_file(a.table);
            else why = "it is gone";
        }
        if (!back) {
            if (why.empty()) why = injected_reason();
            *error += "; the earlier table could not be put back either (" + why + ")";
            return false;
        }
    }
    remove_file(old_table);
    remove_file(beside(a.table, "new"));
    remove_file(beside(a.data, "new"));
    sync_folder(a.table.parent_path(), &why);
    remove_file(beside(a.table, "commit"));
    return true;
}

// Writes `table` as the new table beside the archive's, with the table's permissions, and
// flushes it to the disk. False with the reason.
bool write_new_table(const ArchiveFiles &a, const std::vector<uint8_t> &table, std::string *why) {
    RawFile t;
    if (!t.create_new(beside(a.table, "new"), why)) return false;
    t.take_mode_of(a.table);
    if (t.append(table.data(), table.size(), why) && t.sync(why) && t.close(why)) return true;
    t.close(why);
    return false;
}

// Completes a pack from its intent record: the new table, then the new data file take
// their names. The archive mixes the two versions only between those two renames, and
// then the intent record and the new data file are there for the next run to complete.
Settled complete_pack(const ArchiveFiles &a, const Intent &intent, std::string *error) {
    const fs::path new_table = beside(a.table, "new"), new_data = beside(a.data, "new");
    std::string why;
    if (exists_here(new_table)) {
        if (injected_failure("rename-table") || !rename_over(new_table, a.table, &why)) {
            *error = "cannot replace " + text_from_path(a.table) + ": " + (why.empty() ? injected_reason() : why);
            return undo_pack(a, intent, error) ? Settled::undone : Settled::stuck;
        }
    }
    if (exists_here(new_data)) {
        if (!table_is(a.table, intent.table_size, intent.table_print)) {
            // An undo was under way: the earlier table is back.
            return undo_pack(a, intent, error) ? Settled::undone : Settled::stuck;
        }
        if (injected_failure("rename-data") || !rename_over(new_data, a.data, &why)) {
            *error = "cannot replace " + text_from_path(a.data) + ": " + (why.empty() ? injected_reason() : why);
            return undo_pack(a, intent, error) ? Settled::undone : Settled::stuck;
        }
    }
    if (!sync_folder(a.table.parent_path(), &why)) {
        *error = "the new archive is in place but could not be made durable: " + why;
        return Settled::stuck;
    }
    remove_file(beside(a.table, "old"));
    if (injected_failure("remove-intent")) return Settled::finished;
    remove_file(beside(a.table, "commit"));
    return Settled::finished;
}

// Whether a change to the archive is under way or was left by a killed run.
bool change_under_way(const ArchiveFiles &a) {
    for (const fs::path &p : {beside(a.table, "commit"), beside(a.table, "new"), beside(a.data, "new"),
                              beside(a.table, "old")})
        if (exists_here(p)) return true;
    return false;
}

// Completes or undoes a change that a killed run left, and removes its leftovers; the
// caller holds the exclusive lock. `text` says what was done, for a message.
Settled settle_archive(const ArchiveFiles &a, std::string *text) {
    const fs::path record = beside(a.table, "commit");
    Intent intent;
    if (!exists_here(record) || !read_intent(record, &intent)) {
        // No change was acted upon: what a killed run wrote goes.
        bool any = false;
        for (const fs::path &p : {beside(a.table, "new"), beside(a.data, "new"), beside(a.table, "old"), record})
            if (exists_here(p)) any = true, remove_file(p);
        if (any) *text = "removed what an interrupted run left; the archive is as it was before that run";
        return Settled::clean;
    }
    if (intent.kind == Intent::replace) {
        const bool table_left = exists_here(beside(a.table, "new"));
        remove_file(beside(a.table, "new"));
        // Bytes past both the earlier end and what the table refers to are the unfinished
        // run's: the data file gets its length back.
        const uint64_t keep = std::max(intent.old_data_size, referenced_end(a.table));
        std::error_code ec;
        const uint64_t size = fs::file_size(a.data, ec);
        if (!ec && size > keep) {
            RawFile data;
            std::string why;
            if (data.open_existing(a.data, &why)) data.truncate(keep, &why), data.sync(&why), data.close(&why);
        }
        remove_file(record);
        *text = table_left || keep == intent.old_data_size
                    ? "an interrupted replace was undone; the archive is as it was before it"
                    : "an interrupted replace had finished; the archive is the replaced one";
        return table_left || keep == intent.old_data_size ? Settled::undone : Settled::finished;
    }
    std::string error;
    const Settled s = complete_pack(a, intent, &error);
    if (s == Settled::finished) *text = "an interrupted pack was completed; the archive is the new one";
    if (s == Settled::undone) *text = "an interrupted pack was undone (" + error + "); the archive is the earlier one";
    if (s == Settled::stuck)
        *text = "an interrupted pack can be neither completed nor undone: " + error;
    return s;
}

} // namespace

bool lock_for_reading(const ArchiveFiles &archive, ArchiveLock *lock, std::string *note, std::string *error) {
    if (change_under_way(archive)) {
        if (!lock->take(archive.table, ArchiveLock::exclusive, error)) return false;
        const Settled s = settle_archive(archive, note);
        lock->release();
        if (s == Settled::stuck) return *error = text_from_path(archive.table) + ": " + *note, false;
    }
    return lock->take(archive.table, ArchiveLock::shared, error);
}

bool lock_for_writing(const ArchiveFiles &archive, ArchiveLock *lock, std::string *note, std::string *error) {
    if (!lock->take(archive.table, ArchiveLock::exclusive, error)) return false;
    if (settle_archive(archive, note) == Settled::stuck) return *error = text_from_path(archive.table) + ": " + *note, false;
    remove_leftovers(archive.table.parent_path());
    return true;
}

bool lies_inside(const fs::path &folder, const fs::path &path, fs::path *resolved) {
    std::error_code ec;
    *resolved = fs::canonical(path, ec);
    if (ec) {
        resolved->clear();
        return true;
    }
    const fs::path relative = resolved->lexically_relative(folder);
    return !relative.empty() && *relative.begin() != ".." && !relative.is_absolute();
}

// ---- pack

PackCommit::~PackCommit() {
    if (begun_ && !done_) {
        std::string ignored;
        data_.close(&ignored);
        remove_file(beside(archive_.table, "new"));
        remove_file(beside(archive_.data, "new"));
    }
}

bool PackCommit::begin(std::string *error) {
    const fs::path new_data = beside(archive_.data, "new");
    remove_file(beside(archive_.table, "new"));
    remove_file(new_data);
    begun_ = true;
    std::string why;
    if (!data_.create_new(new_data, &why)) return *error = "cannot write " + text_from_path(archive_.data) + ": " + why, false;
    return true;
}

bool PackCommit::commit(const std::vector<uint8_t> &table, std::string *error) {
    std::string why;
    auto fail = [&](const fs::path &what) {
        *error = "cannot write " + text_from_path(what) + ": " + why + "; the archive was left as it was";
        return false;
    };
    data_.take_mode_of(archive_.data);
    if (!data_.sync(&why) || !data_.close(&why)) return fail(archive_.data);
    if (!write_new_table(archive_, table, &why)) return fail(archive_.table);

    // The earlier table, kept until the change is done, so that it can be put back.
    Intent intent;
    intent.kind = Intent::pack;
    intent.had_table = exists_here(archive_.table);
    intent.table_size = table.size();
    intent.table_print = fingerprint(table);
    const fs::path old_table = beside(archive_.table, "old");
    remove_file(old_table);
    if (intent.had_table) {
        std::error_code ec;
#if defined(_WIN32)
        // A copy: a second name of a file that another program holds open (as the viewer
        // holds a table) could not be removed afterwards.
        ec = std::make_error_code(std::errc::not_supported);
#else
        fs::create_hard_link(archive_.table, old_table, ec);
#endif
        if (ec) {
            fs::copy_file(archive_.table, old_table, ec);
            RawFile kept;
            if (!ec && kept.open_existing(old_table, &why)) kept.sync(&why), kept.close(&why);
        }
        if (ec || injected_failure("keep-old-table")) {
            remove_file(old_table);
            why = ec ? ec.message() : injected_reason();
            *error = "cannot keep the earlier table while the archive changes: " + why +
                     "; the archive was left as it was";
            return false;
        }
    }
    if (!write_intent(beside(archive_.table, "commit"), intent, true, &why) ||
        !sync_folder(archive_.table.parent_path(), &why)) {
        remove_file(beside(archive_.table, "commit"));
        remove_file(old_table);
        *error = "cannot record the change beside " + text_from_path(archive_.table) + ": " + why +
                 "; the archive was left as it was";
        return false;
    }
    done_ = true; // from here on the intent record holds the new files
    const Settled s = complete_pack(archive_, intent, error);
    if (s == Settled::finished) return true;
    if (s == Settled::undone) *error += "; the archive was left as it was";
    else
        *error += "; the change stays recorded beside the table, and the next spihost run on " +
                  text_from_path(archive_.table) + " (spihost verify) completes or undoes it";
    return false;
}

// ---- replace

ReplaceCommit::~ReplaceCommit() {
    if (begun_ && !done_) undo();
}

void ReplaceCommit::undo() {
    std::string ignored;
    if (data_.is_open() || data_.open_existing(archive_.data, &ignored)) {
        // Whatever was written past the earlier end goes, also by a write that failed
        // part-way.
        data_.truncate(old_size_, &ignored);
        data_.sync(&ignored);
        data_.close(&ignored);
    }
    remove_file(beside(archive_.table, "new"));
    remove_file(beside(archive_.table, "commit"));
    done_ = true;
}

bool ReplaceCommit::begin(uint64_t data_size, std::string *error) {
    old_size_ = data_size;
    std::string why;
    if (!data_.open_existing(archive_.data, &why)) return *error = "cannot write " + text_from_path(archive_.data) + ": " + why, false;
    Intent intent;
    intent.kind = Intent::replace;
    intent.old_data_size = data_size;
    // Not flushed: without it the next run only cannot give back the space a killed run
    // appended; the archive itself never depends on it.
    if (!write_intent(beside(archive_.table, "commit"), intent, false, &why)) {
        data_.close(&why);
        return *error = "cannot record the change beside " + text_from_path(archive_.table) + ": " + why, false;
    }
    begun_ = true;
    return true;
}

bool ReplaceCommit::commit(const std::vector<uint8_t> &table, std::string *error) {
    std::string why;
    auto fail = [&](const fs::path &what, const char *verb) {
        *error = std::string(verb) + " " + text_from_path(what) + ": " + why + "; the archive was left as it was";
        undo();
        return false;
    };
    if (!data_.sync(&why) || !data_.close(&why)) return fail(archive_.data, "cannot write");
    const fs::path new_table = beside(archive_.table, "new");
    remove_file(new_table);
    if (!write_new_table(archive_, table, &why)) return fail(archive_.table, "cannot write");
    if (injected_failure("rename-table") ? (why = injected_reason(), true) : !rename_over(new_table, archive_.table, &why))
        return fail(archive_.table, "cannot replace");
    done_ = true;
    if (!sync_folder(archive_.table.parent_path(), &why)) {
        *error = "the archive was changed but could not be made durable: " + why;
        return false;
    }
    if (!injected_failure("remove-intent")) remove_file(beside(archive_.table, "commit"));
    return true;
}

} // namespace spihost
