/*
 * Wraps the host side of the plug-in interface: a library is loaded by file name with LoadLibraryA
 * or dlopen, its exports are looked up by name, and its information strings are read. FileHandle
 * opens a file read-only as the value handed to a plug-in, and take_block and BlockView take over
 * memory blocks the plug-in returns, always freeing them. Plugin, FileHandle and BlockView each
 * release what they hold in their destructors, and copying is deleted so each resource is released
 * once.
 */
#include "tools/host/plugin_library.h"

#include <utility>

#if !defined(_WIN32)
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace host {

Plugin::Plugin(const std::string &file) : file_(file) {
#if defined(_WIN32)
    handle_ = reinterpret_cast<void *>(LoadLibraryA(file.c_str()));
#else
    // RTLD_NOW resolves every symbol at load, so a library with unresolved imports fails here
    // rather than on first call; RTLD_LOCAL keeps its symbols out of later lookups. On failure the
    // handle is null and loaded() reports false.
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
}

Plugin::Plugin(Plugin &&other) noexcept : file_(std::move(other.file_)), handle_(other.handle_) {
    // With the source's handle cleared, its destructor returns early, so the library is unloaded
    // only by the new object.
    other.handle_ = nullptr;
}

Plugin::~Plugin() {
    if (!handle_) return;
#if defined(_WIN32)
    FreeLibrary(reinterpret_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
}

void *Plugin::symbol(const char *name) const {
    if (!handle_) return nullptr;
#if defined(_WIN32)
    return reinterpret_cast<void *>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
}

std::string Plugin::info(int32_t index) const {
    auto get_info = get<spi_GetPluginInfo>("GetPluginInfo");
    if (!get_info) return "";
    char buffer[512];
    const int32_t n = get_info(index, buffer, sizeof buffer);
    // A count of zero or less counts as no string; otherwise the text up to the buffer's first
    // zero byte is taken.
    return n > 0 ? std::string(buffer) : std::string();
}

FileHandle::FileHandle(const std::string &path) {
#if defined(_WIN32)
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // INVALID_HANDLE_VALUE becomes 0, so valid() tests a single failure value on both platforms.
    value_ = (h == INVALID_HANDLE_VALUE) ? 0 : reinterpret_cast<spi_source>(h);
#else
    // Descriptors above 0xFFFF would read as pointers; 0 reads as no handle.
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd > 0xFFFF) close(fd);
    value_ = (fd <= 0 || fd > 0xFFFF) ? 0 : static_cast<spi_source>(fd);
#endif
}

FileHandle::~FileHandle() {
    if (!value_) return;
#if defined(_WIN32)
    CloseHandle(reinterpret_cast<HANDLE>(value_));
#else
    close(static_cast<int>(value_));
#endif
}

uint64_t FileHandle::position() const {
#if defined(_WIN32)
    LARGE_INTEGER zero, at;
    zero.QuadPart = 0;
    // Moving by zero from the current position reports the position without changing it. Both
    // branches give all ones on failure, because lseek's -1 cast to uint64_t is all ones.
    if (!SetFilePointerEx(reinterpret_cast<HANDLE>(value_), zero, &at, FILE_CURRENT)) return ~uint64_t(0);
    return static_cast<uint64_t>(at.QuadPart);
#else
    return static_cast<uint64_t>(lseek(static_cast<int>(value_), 0, SEEK_CUR));
#endif
}

std::vector<uint8_t> take_block(HLOCAL block) {
    std::vector<uint8_t> bytes;
    if (!block) return bytes;
    const size_t size = LocalSize(block);
    if (const void *p = LocalLock(block)) {
        bytes.assign(static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + size);
        LocalUnlock(block);
    }
    // Freed even when locking fails, so the plug-in's block never outlives this call.
    LocalFree(block);
    return bytes;
}

BlockView::BlockView(HLOCAL block) : block_(block) {
    if (!block_) return;
    if (const void *p = LocalLock(block_)) {
        data_ = static_cast<const uint8_t *>(p);
        size_ = LocalSize(block_);
    }
}

BlockView::~BlockView() {
    if (!block_) return;
    // Only a block that was locked is unlocked, but every block is freed.
    if (data_) LocalUnlock(block_);
    LocalFree(block_);
}

const char *result_meaning(spi_result code) {
    switch (code) {
    case SPI_OK: return "success";
    case SPI_NOT_SUPPORTED: return "not supported (input in memory, a file of 4 GiB or more, or a picture of the wrong size)";
    case SPI_CANCELLED: return "cancelled";
    case SPI_NO_ENTRY: return "no entry of that name in the bind table";
    case SPI_ALLOC_FAILED: return "out of memory";
    case SPI_LOCK_FAILED: return "a memory block could not be locked";
    case SPI_OPEN_FAILED: return "file not found or could not be opened";
    case SPI_CREATE_FAILED: return "the plug-in could not create or write the output file";
    // Any code not listed above, including a new one, gets this text rather than a null pointer.
    default: return "unknown result code";
    }
}

} // namespace host
