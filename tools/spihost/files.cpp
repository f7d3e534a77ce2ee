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

bool handle_is_console(DWORD which) {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}
#endif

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
    const std::string lower = folder + "/.spihost-case-" + std::to_string(getpid()) + "-x";
    const std::string upper = folder + "/.SPIHOST-CASE-" + std::to_string(getpid()) + "-X";
    const int fd = open(lower.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    const bool same = same_file(file_identity(lower, false), file_identity(upper, false));
    unlink(lower.c_str());
    return same;
#endif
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

WriteResult write_file(const std::string &path, const void *bytes, size_t size, bool keep_old,
                       const std::vector<FileIdentity> &protect, std::string *reason) {
    if (file_exists(path)) {
        const FileIdentity id = file_identity(path, false);
        for (const FileIdentity &own : protect)
            if (same_file(id, own)) return WriteResult::protected_file;
        if (keep_old) return WriteResult::kept;
    }
    OutputFile out;
    std::string error;
    if (out.create(path_from_text(path), &error) && out.write(bytes, size, &error) && out.commit(&error))
        return WriteResult::written;
    *reason = out.reason();
    return WriteResult::failed;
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
    return same_file(file_identity(text_from_path(a), true), file_identity(text_from_path(b), true));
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
    if (!fs::is_directory(folder, ec)) return fail("its folder does not exist", error);
    if (fs::is_directory(fs::symlink_status(target, ec))) return fail("it is a folder", error);
#if !defined(_WIN32)
    // A file replaced keeps its permissions (a read-only data file stays read-only).
    struct stat st;
    const bool replaces = lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
#endif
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
            return fail(errno_text(), error);
        }
#if !defined(_WIN32)
        if (replaces) fchmod(fd, st.st_mode & 07777);
#endif
#if defined(_WIN32)
        stream_ = _fdopen(fd, "wb");
#else
        stream_ = fdopen(fd, "wb");
#endif
        temporary_ = candidate;
        if (!stream_) {
            fail(errno_text(), error);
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
    return fail("no free temporary name beside it", error);
}

bool OutputFile::fail(const std::string &why, std::string *error, const char *what) {
    reason_ = why;
    *error = what + text_from_path(target_) + ": " + why;
    return false;
}

bool OutputFile::write(const void *bytes, size_t size, std::string *error) {
    if (size && fwrite(bytes, 1, size, stream_) != size) return fail(errno_text(), error);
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
        return fail(errno_text(), error);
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
    if (!moved) return fail(errno_text(), error, "cannot replace ");
    temporary_.clear();
    committed_ = true;
    return true;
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
