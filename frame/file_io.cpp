#include "frame/file_io.h"

#include <errno.h>
#include <string.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

FileFacts file_facts(const char *path) {
    FileFacts facts = {false, 0, 0};
    if (!path || !*path) return facts;
    WIN32_FIND_DATAA data;
    memset(&data, 0, sizeof data);
    HANDLE search = FindFirstFileA(path, &data);
    if (search == INVALID_HANDLE_VALUE) return facts;
    FindClose(search);
    facts.found = true;
    facts.size_high = data.nFileSizeHigh;
    facts.size_low = data.nFileSizeLow;
    return facts;
}

#if defined(_WIN32)

namespace {

FileIdentity identity_of_handle(HANDLE h) {
    FileIdentity id = {false, 0, 0};
    BY_HANDLE_FILE_INFORMATION info;
    if (h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info)) {
        id.known = true;
        id.volume = info.dwVolumeSerialNumber;
        id.index = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    }
    return id;
}

} // namespace
#endif

#if !defined(_WIN32)
bool spelling_on_disk(const char *path, char *out, size_t size) {
    return win32compat_existing_spelling(path, out, size) != 0;
}
#endif

FILE *open_for_read(const char *path, FileIdentity *identity) {
    if (!path || !*path) return nullptr;
#if defined(_WIN32)
    FILE *file = fopen(path, "rb");
    if (!file) return nullptr;
    setvbuf(file, nullptr, _IONBF, 0);
    if (identity) *identity = identity_of_handle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))));
    return file;
#else
    // Opened without waiting, so that a pipe with no writer cannot hold the call, and
    // refused unless it is a regular file: a folder opens for reading here, though not on
    // Windows, and a pipe or device has no bytes at positions. (Reads from a regular file
    // never wait, so the flag can stay.)
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // A disc copied to a case-sensitive file system keeps the disc's spelling; find it
        // as Windows would.
        char spelled[4096];
        if (spelling_on_disk(path, spelled, sizeof spelled))
            fd = open(spelled, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    FILE *file = fdopen(fd, "rb");
    if (!file) {
        close(fd);
        return nullptr;
    }
    setvbuf(file, nullptr, _IONBF, 0);
    if (identity) *identity = FileIdentity{true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return file;
#endif
}

bool seek_to(FILE *file, uint64_t position) {
#if defined(_WIN32)
    // The system C runtime's fpos_t is a 64-bit byte position.
    fpos_t pos = static_cast<fpos_t>(position);
    return fsetpos(file, &pos) == 0;
#else
    return fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0;
#endif
}

size_t read_or_zero(FILE *file, bool positioned, void *buffer, size_t size) {
    const size_t got = positioned ? fread(buffer, 1, size, file) : 0;
    if (got < size) memset(static_cast<char *>(buffer) + got, 0, size - got);
    return got;
}

#if defined(_WIN32)

FileIdentity identity_of_path(const char *path) {
    // Opened for no access at all, sharing everything: it only names the file.
    HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FileIdentity{false, 0, 0};
    const FileIdentity id = identity_of_handle(h);
    CloseHandle(h);
    return id;
}

#else

FileIdentity identity_of_path(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) return FileIdentity{false, 0, 0};
    return FileIdentity{true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

#endif

namespace {

// A number that differs between calls and between processes, to start the search for a
// free temporary name; nothing is kept from one call to the next.
uint32_t fresh_number(const void *somewhere) {
#if defined(_WIN32)
    uint32_t n = GetCurrentProcessId() * 2654435761u ^ GetTickCount();
#else
    // The address below differs between processes (their stacks are placed at random).
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    uint32_t n = static_cast<uint32_t>(t.tv_nsec) * 2654435761u ^ static_cast<uint32_t>(t.tv_sec);
#endif
    return n ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(somewhere) >> 4);
}

// Creates `path` as a new file for writing; never opens anything that exists already.
FILE *create_new(const char *path, bool *exists) {
#if defined(_WIN32)
    const int fd = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    *exists = fd < 0 && errno == EEXIST;
    if (fd < 0) return nullptr;
    FILE *file = _fdopen(fd, "wb");
    if (!file) _close(fd);
#else
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    *exists = fd < 0 && errno == EEXIST;
    if (fd < 0) return nullptr;
    FILE *file = fdopen(fd, "wb");
    if (!file) close(fd);
#endif
    if (!file) {
        remove(path);
        return nullptr;
    }
    // The caller writes whole chunks: they go straight to the file.
    setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

} // namespace

bool begin_output(const char *folder, const char *name, PendingFile *out) {
    // "~" and up to seven hex digits: never longer than a converted name's 12 characters,
    // and shortened to fit where the final path only just fits.
    const size_t folder_length = strlen(folder);
    const size_t name_length = strlen(name);
    if (folder_length + name_length + 1 > MAX_PATH) return false;
    size_t digits = MAX_PATH - 1 - folder_length - 1; // room after the folder and the '~'
    if (digits > 7) digits = 7;
    uint32_t n = fresh_number(out);
    for (int attempt = 0; attempt < 64; ++attempt, n = n * 1103515245u + 12345u) {
        memcpy(out->temp_path, folder, folder_length);
        char *p = out->temp_path + folder_length;
        *p++ = '~';
        for (size_t i = 0; i < digits; ++i) *p++ = "0123456789abcdef"[(n >> (4 * i)) & 15];
        *p = '\0';
        bool exists = false;
        out->file = create_new(out->temp_path, &exists);
        if (out->file) return true;
        if (!exists) return false;
    }
    return false;
}

bool commit_output(PendingFile *pending, bool written, const char *final_path) {
    if (fflush(pending->file) != 0) written = false;
    if (fclose(pending->file) != 0) written = false;
    pending->file = nullptr;
#if defined(_WIN32)
    if (written && MoveFileExA(pending->temp_path, final_path, MOVEFILE_REPLACE_EXISTING)) return true;
#else
    if (written && rename(pending->temp_path, final_path) == 0) return true;
#endif
    remove(pending->temp_path);
    return false;
}
