#include "tools/spihost/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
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
std::wstring wide(const std::string &utf8) {
    if (utf8.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &w[0], n);
    return w;
}

std::string utf8(const std::wstring &w) {
    if (w.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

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
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 0, reinterpret_cast<wchar_t *>(&message), 0, nullptr);
    std::string text = message ? utf8(message) : "system error " + std::to_string(code);
    if (message) LocalFree(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    return text;
}

bool handle_is_console(DWORD which) {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}
#endif

// A name beside `path` for a file that will take its place.
std::string temporary_beside(const std::string &path) {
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
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return folder + ".spihost-" + std::to_string(pid) + "-" + std::to_string(++counter) + ".part";
}

} // namespace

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
    const size_t slash = path.find_last_of("/\\");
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

void prepare_standard_streams() {
#if defined(_WIN32)
    if (handle_is_console(STD_OUTPUT_HANDLE) || handle_is_console(STD_ERROR_HANDLE)) SetConsoleOutputCP(CP_UTF8);
    _setmode(_fileno(stdout), _O_BINARY);
#else
    // A file-size limit then fails the write with a reason instead of ending the program.
    signal(SIGXFSZ, SIG_IGN);
#endif
    if (!stdout_is_terminal()) std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
}

bool file_exists(const std::string &path) {
#if defined(_WIN32)
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
#endif
}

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
    if (fs::is_directory(p)) return true;
    *reason = ec ? ec.message() : std::string("Not a directory");
    return false;
}

bool file_id(const std::string &path, bool follow, FileId *id) {
#if defined(_WIN32)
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

WriteResult write_file(const std::string &path, const void *bytes, size_t size, bool keep_old,
                       const std::vector<FileId> &protect, std::string *reason) {
    // Only a path already taken can be a protected file; a fresh path costs nothing more.
    auto is_protected = [&] {
        FileId id;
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
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1u << 24));
            DWORD done = 0;
            ok = WriteFile(h, p, chunk, &done, nullptr) && done == chunk;
            p += done;
            left -= done;
        }
        if (!ok) *error = GetLastError();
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
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        *reason = std::strerror(errno);
        unlink(temporary.c_str());
        return WriteResult::failed;
    }
    return WriteResult::written;
#endif
}

// ---------------------------------------------------------------------------------------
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
    const size_t got = size ? fread(bytes->data(), 1, bytes->size(), f) : 0;
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed || got != bytes->size()) {
        *error = "could not be read whole";
        return false;
    }
    return true;
}

bool same_file(const fs::path &a, const fs::path &b) {
    FileId x, y;
    return file_id(text_from_path(a), true, &x) && file_id(text_from_path(b), true, &y) && x == y;
}

std::string errno_text() {
    return strerror(errno);
}

OutputFile::~OutputFile() {
    if (!committed_) discard();
}

void OutputFile::discard() {
    if (stream_) fclose(stream_);
    stream_ = nullptr;
    if (!temporary_.empty()) {
        std::error_code ec;
        fs::remove(temporary_, ec);
        temporary_.clear();
    }
}

bool OutputFile::create(const fs::path &target, std::string *error) {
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
        temporary_ = candidate;
        if (!stream_) {
            *error = "cannot write " + text_from_path(target) + ": " + errno_text();
#if defined(_WIN32)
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

bool OutputFile::write(const void *bytes, size_t size, std::string *error) {
    if (size && fwrite(bytes, 1, size, stream_) != size) {
        *error = "cannot write " + text_from_path(target_) + ": " + errno_text();
        return false;
    }
    return true;
}

bool OutputFile::close(std::string *error) {
    if (!stream_) return true;
    FILE *f = stream_;
    stream_ = nullptr;
    errno = 0;
    const bool flushed = fflush(f) == 0;
    const int saved = errno;
    const bool closed = fclose(f) == 0;
    if (!flushed || !closed) {
        errno = saved ? saved : errno;
        *error = "cannot write " + text_from_path(target_) + ": " + errno_text();
        return false;
    }
    return true;
}

bool OutputFile::commit(std::string *error) {
    if (!close(error)) return false;
#if defined(_WIN32)
    const bool moved = MoveFileExW(temporary_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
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

fs::path existing_spelling(const fs::path &path) {
#if defined(_WIN32)
    return path; // the file system itself ignores case
#else
    // The rule the plug-ins' platform layer follows, so both find the same file.
    std::string spelled(path.native().size() + 1, '\0');
    if (!win32compat_existing_spelling(path.c_str(), &spelled[0], spelled.size())) return path;
    spelled.resize(path.native().size());
    return fs::path(spelled);
#endif
}

bool copy_into(OutputFile *out, const fs::path &from, uint64_t size, std::vector<uint8_t> *buffer, std::string *error) {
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
        ok = out->write(buffer->data(), got, error);
        left -= got;
    }
    if (ok && fgetc(in) != EOF) {
        *error = text_from_path(from) + ": became longer while being packed";
        ok = false;
    }
    fclose(in);
    return ok;
}

bool commit_both(OutputFile *first, OutputFile *second, std::string *error) {
    if (!first->close(error) || !second->close(error)) return false;
    std::error_code ec;
    fs::path backup;
    if (fs::exists(fs::symlink_status(first->target_, ec))) {
        backup = first->temporary_;
        backup += ".old";
        fs::create_hard_link(first->target_, backup, ec);
        if (ec) backup.clear();
    }
    bool ok = first->commit(error);
    if (ok && !second->commit(error)) {
        ok = false;
        if (!backup.empty()) {
            fs::rename(backup, first->target_, ec);
            if (!ec) backup.clear();
        }
    }
    if (!backup.empty()) fs::remove(backup, ec);
    return ok;
}

} // namespace spihost
