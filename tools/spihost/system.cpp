/*
 * Wraps the file, path, console and error calls that differ between Windows and POSIX behind one
 * set of functions that take and give paths as UTF-8 strings; on Windows each path is turned into
 * a wide string for the wide API. Failures come back as false, an empty list or a fallback value,
 * with a reason string filled from errno or the Windows error code where one is asked for.
 * write_file is the centre: it first tries to create the path exclusively and, only when that path
 * is taken, checks the protected identities, then the keep_old choice, then writes a temporary
 * file beside it and moves that over. file_id gives the device and number pairs that write_file
 * and folder_ignores_case compare.
 */
#include "tools/spihost/system.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace spihost {

namespace {

#if defined(_WIN32)
// The first call only measures the wide length and the second fills a string of exactly that size;
// empty input returns before either call.
std::wstring wide(const std::string &utf8) {
    if (utf8.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &w[0], n);
    return w;
}

// Same two-call pattern as wide: measure the UTF-8 length, then fill.
std::string utf8(const std::wstring &w) {
    if (w.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

// Common codes get short fixed texts worded like the strerror texts the POSIX side reports; any
// other code asks the system for its message.
std::string error_text(DWORD code) {
    switch (code) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "No space left on device";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_WRITE_PROTECT: return "Permission denied";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "No such file or directory";
    case ERROR_FILENAME_EXCED_RANGE: return "File name too long";
    case ERROR_INVALID_NAME: return "The file name is not valid here";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return "File exists";
    default: break;
    }
    wchar_t *message = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its pointer
    // through the cast argument, which is why it is freed with LocalFree below.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 0, reinterpret_cast<wchar_t *>(&message), 0, nullptr);
    std::string text = message ? utf8(message) : "system error " + std::to_string(code);
    if (message) LocalFree(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    return text;
}

// GetConsoleMode succeeds only on a console handle, so a stream redirected to a file or pipe
// answers false.
bool handle_is_console(DWORD which) {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}
#endif

// A name beside `path` for a file that will take its place.
std::string temporary_beside(const std::string &path) {
    // Raised on each call, so names made in one process differ; the process id keeps them apart
    // across processes. For "out/a.png" in process 1234 the first call gives
    // "out/.spihost-1234-1.part".
    static unsigned counter = 0;
#if defined(_WIN32)
    const unsigned long pid = GetCurrentProcessId();
#else
    const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
    const size_t slash = path.find_last_of(
#if defined(_WIN32)
        "/\\"
#else
        "/"
#endif
    );
    // With no separator the temporary name is bare, so it lands in the current folder, the same
    // folder as `path`.
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return folder + ".spihost-" + std::to_string(pid) + "-" + std::to_string(++counter) + ".part";
}

} // namespace

// Both sides answer "." when the executable's path can't be found.
std::string program_folder() {
#if defined(_WIN32)
    wchar_t path[32768];
    const DWORD n = GetModuleFileNameW(nullptr, path, 32768);
    // A length of 32768 or more means the name was cut short, so it is treated as a failure.
    if (n == 0 || n >= 32768) return ".";
    return fs::path(std::wstring(path, n)).parent_path().u8string();
#else
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
#endif
}

// Only the file name's tail is lowered, so `suffix` must be given in lower case: ".dat" matches
// "A.DAT", but ".DAT" matches nothing. A folder that can't be opened gives an empty list; names
// come back sorted bytewise.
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

// On POSIX the path is returned unchanged. On Windows it becomes text in the ANSI code page; when
// a character has no exact form there, the 8.3 short name is tried, and if that fails too the
// lossy ANSI text is returned.
std::string plugin_path(const std::string &path) {
#if defined(_WIN32)
    const std::wstring w = wide(path);
    auto to_ansi = [](const std::wstring &text, std::string *out) {
        // The comma expression clears the output and answers true.
        if (text.empty()) return out->clear(), true;
        BOOL used_default = FALSE;
        // WC_NO_BEST_FIT_CHARS forbids look-alike substitutes, so any character without an exact
        // mapping sets used_default and makes the lambda answer false.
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
    // A length of MAX_PATH or more means the buffer was too small, and the short form is then
    // skipped.
    if (n > 0 && n < MAX_PATH && to_ansi(std::wstring(short_path, n), &shorter)) return shorter;
    return ansi;
#else
    return path;
#endif
}

bool stderr_is_terminal() {
#if defined(_WIN32)
    return handle_is_console(STD_ERROR_HANDLE);
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

bool stdout_is_terminal() {
#if defined(_WIN32)
    return handle_is_console(STD_OUTPUT_HANDLE);
#else
    return isatty(STDOUT_FILENO) != 0;
#endif
}

// Measures the window of the error stream, where progress is presumably drawn, and falls back to
// 80 when it is not a terminal or the query fails.
int terminal_columns() {
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
#else
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
    return 80;
}

// setvbuf is only allowed before any other operation on the stream, so this must run before
// anything is written to stdout.
void prepare_standard_streams() {
#if defined(_WIN32)
    if (handle_is_console(STD_OUTPUT_HANDLE) || handle_is_console(STD_ERROR_HANDLE)) SetConsoleOutputCP(CP_UTF8);
    // Binary mode stops "\n" from becoming "\r\n", so bytes written to stdout pass through
    // unchanged.
    _setmode(_fileno(stdout), _O_BINARY);
#else
    // A file-size limit then fails the write with a reason instead of ending the program.
    signal(SIGXFSZ, SIG_IGN);
#endif
    // When stdout is a file or pipe, a 64 KiB fully buffered stream cuts the number of writes; on
    // a terminal the default buffering stays.
    if (!stdout_is_terminal()) std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
}

// POSIX uses lstat, so a link whose target is gone still counts as existing.
bool file_exists(const std::string &path) {
#if defined(_WIN32)
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
#endif
}

// Unlike file_exists, stat follows links, so this is the target's size.
bool file_size(const std::string &path, uint64_t *size) {
#if defined(_WIN32)
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) return false;
    *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
#else
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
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
    // Success is judged by the folder existing as a directory afterwards rather than by `ec`, so a
    // folder that was already there counts; a file in the way gives "Not a directory".
    if (fs::is_directory(p)) return true;
    *reason = ec ? ec.message() : std::string("Not a directory");
    return false;
}

bool file_id(const std::string &path, bool follow, FileId *id) {
#if defined(_WIN32)
    // No access rights are requested since only the identity is read; FILE_FLAG_BACKUP_SEMANTICS
    // lets a folder be opened, and FILE_FLAG_OPEN_REPARSE_POINT opens a link itself when not
    // following.
    const HANDLE h = CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                                 nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!ok) return false;
    id->device = info.dwVolumeSerialNumber;
    id->number = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
#else
    struct stat st;
    if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return false;
    id->device = static_cast<uint64_t>(st.st_dev);
    id->number = static_cast<uint64_t>(st.st_ino);
    return true;
#endif
}

// Creates a lower-case name exclusively and looks up its upper-case spelling; the same identity
// means the folder folds case. Any failure to create the probe, such as a folder without write
// permission, answers false.
bool folder_ignores_case(const std::string &folder) {
#if defined(_WIN32)
    (void)folder;
    return true;
#else
    const std::string lower = folder + "/.spihost-case-" + std::to_string(getpid()) + "-x";
    const std::string upper = folder + "/.SPIHOST-CASE-" + std::to_string(getpid()) + "-X";
    const int fd = open(lower.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    FileId a, b;
    const bool same = file_id(lower, false, &a) && file_id(upper, false, &b) && a == b;
    unlink(lower.c_str());
    return same;
#endif
}

// On a read error `bytes` keeps what was read before it, and the reason comes from errno.
bool read_file(const std::string &path, std::vector<uint8_t> *bytes, std::string *reason) {
#if defined(_WIN32)
    FILE *f = _wfopen(wide(path).c_str(), L"rb");
#else
    FILE *f = std::fopen(path.c_str(), "rb");
#endif
    if (!f) return *reason = std::strerror(errno), false;
    bytes->clear();
    char buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes->insert(bytes->end(), buffer, buffer + n);
    const bool ok = !std::ferror(f);
    if (!ok) *reason = std::strerror(errno);
    std::fclose(f);
    return ok;
}

// Windows upper-cases the whole Unicode text, while POSIX lower-cases ASCII letters only, leaving
// letters such as "Ä" as they are.
std::string case_key(const std::string &name) {
#if defined(_WIN32)
    std::wstring w = wide(name);
    if (!w.empty()) CharUpperBuffW(&w[0], static_cast<DWORD>(w.size()));
    return utf8(w);
#else
    std::string out = name;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
#endif
}

#if defined(_WIN32)
std::string utf8_from_wide(const wchar_t *text) { return utf8(text); }
#endif

std::string last_error_text() {
#if defined(_WIN32)
    return error_text(GetLastError());
#else
    return std::strerror(errno);
#endif
}

// Exclusive creation comes first, so a fresh path never pays for the protection lookup; a taken
// path is checked for protection before keep_old, and only then replaced by way of a temporary
// file.
WriteResult write_file(const std::string &path, const void *bytes, size_t size, bool keep_old,
                       const std::vector<FileId> &protect, std::string *reason) {
    // Only a path already taken can be a protected file; a fresh path costs nothing more.
    auto is_protected = [&] {
        FileId id;
        // file_id is asked not to follow links, so a link is compared by its own identity, not its
        // target's.
        if (protect.empty() || !file_id(path, false, &id)) return false;
        return std::find(protect.begin(), protect.end(), id) != protect.end();
    };
#if defined(_WIN32)
    // Writes a new file at `target`; false with the reason, leaving nothing behind.
    auto write_new = [&](const std::wstring &target, DWORD *error) {
        const HANDLE h = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return *error = GetLastError(), false;
        const char *p = static_cast<const char *>(bytes);
        size_t left = size;
        bool ok = true;
        while (ok && left > 0) {
            // Each write is at most 16 MiB so the count fits in a DWORD.
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1u << 24));
            DWORD done = 0;
            ok = WriteFile(h, p, chunk, &done, nullptr) && done == chunk;
            p += done;
            left -= done;
        }
        if (!ok) *error = GetLastError();
        // Closing can report a late write error; on any failure the partial file is deleted, so
        // nothing is left behind.
        if (!CloseHandle(h) && ok) ok = false, *error = GetLastError();
        if (!ok) DeleteFileW(target.c_str());
        return ok;
    };
    const std::wstring target = wide(path);
    DWORD error = 0;
    if (write_new(target, &error)) return WriteResult::written;
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return *reason = error_text(error), WriteResult::failed;
    if (is_protected()) return WriteResult::protected_file;
    if (keep_old) return WriteResult::kept;
    const std::wstring temporary = wide(temporary_beside(path));
    if (!write_new(temporary, &error)) return *reason = error_text(error), WriteResult::failed;
    // MOVEFILE_REPLACE_EXISTING replaces the old file in one call; on failure the temporary is
    // removed.
    if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        *reason = error_text(GetLastError());
        DeleteFileW(temporary.c_str());
        return WriteResult::failed;
    }
    return WriteResult::written;
#else
    auto write_new = [&](const std::string &target, int *error) {
        const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return *error = errno, false;
        const char *p = static_cast<const char *>(bytes);
        size_t left = size;
        bool ok = true;
        while (ok && left > 0) {
            const ssize_t done = ::write(fd, p, left);
            // A write cut short by a signal is retried.
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) {
                *error = done < 0 ? errno : ENOSPC;
                ok = false;
                break;
            }
            p += done;
            left -= static_cast<size_t>(done);
        }
        if (close(fd) != 0 && ok) ok = false, *error = errno;
        if (!ok) unlink(target.c_str());
        return ok;
    };
    int error = 0;
    if (write_new(path, &error)) return WriteResult::written;
    if (error != EEXIST) return *reason = std::strerror(error), WriteResult::failed;
    if (is_protected()) return WriteResult::protected_file;
    if (keep_old) return WriteResult::kept;
    const std::string temporary = temporary_beside(path);
    if (!write_new(temporary, &error)) return *reason = std::strerror(error), WriteResult::failed;
    // rename replaces the old file in one step, which works because the temporary lies in the same
    // folder.
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        *reason = std::strerror(errno);
        unlink(temporary.c_str());
        return WriteResult::failed;
    }
    return WriteResult::written;
#endif
}

} // namespace spihost
