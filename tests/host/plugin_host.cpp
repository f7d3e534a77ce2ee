#include "tests/host/plugin_host.h"

#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <cstdio>
#include <cwchar>

#include "frame/spi_abi.h"
#else
#include <dirent.h>
#endif

namespace host {

std::string plugin_file(const std::string &name) {
#if defined(_WIN32)
    return name + ".spi";
#else
    return "./" + name + ".spi";
#endif
}

size_t block_size(HLOCAL block) {
    return LocalSize(block);
}

#if defined(_WIN32)
namespace {

// Some system calls keep a handle of their own from their first use on (the system's
// lazy set-up, not a leak). The calls the plug-ins make are made once here, before the
// first count, so that the counts show only what a call leaves behind.
void set_up_the_system_once() {
    static bool done = false;
    if (done) return;
    done = true;
    const char *probe = "holdings_warm_up.tmp";
    if (FILE *f = std::fopen(probe, "wb")) std::fclose(f);
    if (FILE *f = std::fopen(probe, "rb")) std::fclose(f);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(probe, &found);
    if (search != INVALID_HANDLE_VALUE) FindClose(search);
    HANDLE h = CreateFileA(probe, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    for (const char *path : {".", "holdings_warm_up_missing", "holdings_warm_up_dir", "holdings_warm_up_*"}) {
        CreateDirectoryA("holdings_warm_up_dir", nullptr);
        search = FindFirstFileA(path, &found);
        if (search != INVALID_HANDLE_VALUE) FindClose(search);
        RemoveDirectoryA("holdings_warm_up_dir");
    }
    MoveFileExA(probe, "holdings_warm_up2.tmp", MOVEFILE_REPLACE_EXISTING);
    DeleteFileA("holdings_warm_up2.tmp");
    DeleteFileA(probe);
}

} // namespace
#endif

Holdings holdings() {
    Holdings h;
#if !defined(_WIN32)
    h.blocks = win32compat_live_blocks();
    h.searches = win32compat_open_searches();
    if (DIR *d = opendir("/proc/self/fd")) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++h.files;
        closedir(d);
        --h.files; // the directory being listed
    }
#else
    set_up_the_system_once();
    // Every handle the process holds answers GetHandleInformation (handle values are
    // multiples of 4); those of the kind "File" are open files, folders and searches.
    // Handles of other kinds (threads, events, registry keys) belong to the runtime and
    // the test framework. (Wine answers 0 to GetProcessHandleCount, so the count is
    // taken handle by handle.)
    typedef LONG(WINAPI * QueryObject)(HANDLE, int, void *, ULONG, ULONG *);
    static const QueryObject query =
        reinterpret_cast<QueryObject>(reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
    struct TypeName {
        USHORT length;
        USHORT maximum_length;
        const WCHAR *buffer;
    };
    for (uintptr_t value = 4; value < 0x1000; value += 4) {
        DWORD flags;
        HANDLE handle = reinterpret_cast<HANDLE>(value);
        if (!GetHandleInformation(handle, &flags)) continue;
        alignas(8) unsigned char info[512];
        ULONG length = 0;
        const int kObjectTypeInformation = 2;
        if (!query || query(handle, kObjectTypeInformation, info, sizeof info, &length) != 0) {
            ++h.files; // a handle of unknown kind counts: better a false alarm than none
            continue;
        }
        const TypeName *type = reinterpret_cast<const TypeName *>(info);
        if (type->length == 8 && std::wmemcmp(type->buffer, L"File", 4) == 0) ++h.files;
    }
#endif
    return h;
}

bool can_count_blocks() {
#if defined(_WIN32)
    return false;
#else
    return true;
#endif
}

std::string describe(const Holdings &h) {
    return std::to_string(h.blocks) + " blocks, " + std::to_string(h.searches) + " searches, " +
           std::to_string(h.files) + " open files";
}

Allocations allocations() {
    Allocations a;
#if !defined(_WIN32)
    a.count = win32compat_allocations();
    a.bytes = win32compat_allocated_bytes();
#endif
    return a;
}

bool can_inject_faults() {
    return can_count_blocks();
}

void fail_alloc(unsigned nth) {
#if defined(_WIN32)
    (void)nth;
#else
    win32compat_fail_alloc(nth);
#endif
}

void fail_lock(unsigned nth) {
#if defined(_WIN32)
    (void)nth;
#else
    win32compat_fail_lock(nth);
#endif
}

} // namespace host

