/*
 * Carries out the floors declared in floors.h, allocating through LocalAlloc as the header
 * describes, so each one is timed with the same platform allocator as the plug-in calls. Each
 * floor allocates its block, reads or writes through it, and hands the buffer to keep so the work
 * survives optimisation. It then frees everything before returning, so no call depends on an
 * earlier one.
 */
#include "bench/floors.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "archive/bind_table.h"

namespace bench {

namespace {

// Keeps the compiler from dropping writes whose results nobody reads.
void keep(const void *p) {
#if defined(__GNUC__)
    // The empty statement takes the pointer as an input and clobbers memory, so the compiler must
    // assume that everything reachable through the pointer is read.
    __asm__ __volatile__("" : : "r"(p) : "memory");
#else
    (void)p;
#endif
}

} // namespace

void picture_floor(const uint8_t *source, size_t source_size, size_t block_size) {
    HLOCAL block = LocalAlloc(LMEM_MOVEABLE | LMEM_ZEROINIT, block_size);
    uint8_t *p = static_cast<uint8_t *>(LocalLock(block));
    memcpy(p, source, source_size);
    // Needs block_size to be at least source_size; the rest of the block is set to 0x40.
    memset(p + source_size, 0x40, block_size - source_size);
    keep(p);
    LocalUnlock(block);
    LocalFree(block);
}

bool listing_floor(const char *table_path, size_t records) {
    const size_t table = records * kTableRecordSize;
    // There is one entry more than there are records, and the extra entry stays zero from
    // LMEM_ZEROINIT.
    const size_t list = (records + 1) * kEntryRecordSize;
    HLOCAL block = LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, list);
    if (!block) return false;
    uint8_t *p = static_cast<uint8_t *>(LocalLock(block));
    FILE *f = fopen(table_path, "rb");
    const uint8_t *tail = p + list - table;
    // The table is read into the end of the list block, and the entries are then filled front to
    // back in the same allocation, with no second buffer.
    bool ok = f && fread(p + list - table, 1, table, f) == table;
    if (f) fclose(f);
    for (size_t i = 0; ok && i < records; ++i) {
        spi_entry_info *e = reinterpret_cast<spi_entry_info *>(p + i * kEntryRecordSize);
        const uint8_t *r = tail + i * kTableRecordSize;
        memcpy(e->method, kMethodLabel, 7);
        // The position is the record's byte offset within the table, i * kTableRecordSize.
        e->position = static_cast<uint32_t>(i * kTableRecordSize);
        e->packed_size = e->size = read_be32(r + kRecordSize);
        e->timestamp = 0;
        memcpy(e->file_name, r, kTableNameBytes);
        e->checksum = 0;
    }
    keep(p);
    LocalFree(block);
    return ok;
}

bool lookup_floor(const char *table_path, size_t records) {
    FILE *f = fopen(table_path, "rb");
    if (!f) return false;
    // A plug-in keeps nothing between calls, so each call obtains its chunk, through the
    // same platform call as toldrin.
    const size_t table = records * kTableRecordSize;
    // The chunk is never larger than the table; a table of zero records asks for 0 bytes.
    HLOCAL block = LocalAlloc(LMEM_FIXED, table < kTableChunk ? table : kTableChunk);
    if (!block) {
        fclose(f);
        return false;
    }
    uint8_t *chunk = static_cast<uint8_t *>(LocalLock(block));
    size_t left = table;
    bool ok = true;
    while (ok && left) {
        const size_t n = left < kTableChunk ? left : kTableChunk;
        ok = fread(chunk, 1, n, f) == n;
        keep(chunk);
        left -= n;
    }
    fclose(f);
    LocalFree(block);
    return ok;
}

bool extract_to_file_floor(const char *data_path, uint32_t offset, uint32_t size, const char *out_path) {
    FILE *in = fopen(data_path, "rb");
    if (!in) return false;
    FILE *out = fopen(out_path, "wb");
    // The buffer holds at most kCopyBuffer bytes. With size 0 it is empty and nothing is copied,
    // so the result rests on opening, seeking and closing.
    std::vector<uint8_t> buffer(size < kCopyBuffer ? size : kCopyBuffer);
    bool ok = out && fseek(in, static_cast<long>(offset), SEEK_SET) == 0;
    for (uint32_t left = size; ok && left;) {
        const size_t n = left < buffer.size() ? left : buffer.size();
        ok = fread(buffer.data(), 1, n, in) == n && fwrite(buffer.data(), 1, n, out) == n;
        left -= static_cast<uint32_t>(n);
    }
    fclose(in);
    // A failed close of the output also fails the copy.
    if (out) ok = fclose(out) == 0 && ok;
    return ok;
}

bool extract_to_memory_floor(const char *data_path, uint32_t offset, uint32_t size) {
    HLOCAL block = LocalAlloc(LMEM_MOVEABLE | LMEM_ZEROINIT, size);
    if (!block) return false;
    void *p = LocalLock(block);
    FILE *f = fopen(data_path, "rb");
    // The whole entry is read with one fread into the block of its size.
    const bool ok = f && fseek(f, static_cast<long>(offset), SEEK_SET) == 0 && fread(p, 1, size, f) == size;
    if (f) fclose(f);
    LocalUnlock(block);
    LocalFree(block);
    return ok;
}

} // namespace bench
