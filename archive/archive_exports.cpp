// The exports of toldrin, the bind archive plug-in: they talk to the host (argument
// checks, blocks, reading the table and data files, writing entries to disk) and leave
// the meaning of the bytes to the format code of bind_table.h.

#include <string.h>

#include "archive/bind_table.h"
#include "frame/file_io.h"
#include "frame/holders.h"
#include "frame/plugin_contract.h"

namespace {

// The largest block a 32-bit host can be handed; both builds keep to it so that they
// give the same answers.
constexpr uint64_t kMaxBlockSize = 0xFFFFFFFFu;

// Records per read while scanning a table: at most 1 MiB at a time, so that the fixed
// cost of each read stays small beside the copying.
constexpr size_t kScanRecords = (1u << 20) / kTableRecordSize;

// File output is copied through a buffer of at most this many bytes.
constexpr uint32_t kCopyChunk = 1u << 20;

// Reads the table record at `position` of an open table into `entry`. Bytes beyond the
// end of the table read as zero. Answers the record's data offset.
uint32_t read_record_at(FILE *table, uint32_t position, spi_entry_info *entry) {
    uint8_t record[kTableRecordSize];
    read_or_zero(table, seek_to(table, position), record, sizeof record);
    return decode_record(record, position, entry);
}

// Writes `size` bytes of `data`, from where it stands, to a new file that then takes the
// name `destination` + `name`. Whatever had that name before is replaced (the name, never
// what a link points to) only when every byte is written; on any failure it is untouched
// and nothing is left behind.
spi_result write_entry(FILE *data, bool positioned, uint32_t size, const char *destination, const char *name,
                       const char *output_path) {
    LockedBlock buffer;
    const uint32_t chunk = size < kCopyChunk ? size : kCopyChunk;
    if (chunk) {
        const spi_result got = buffer.allocate(LMEM_MOVEABLE, chunk);
        if (got != SPI_OK) return got;
    }
    PendingFile pending;
    if (!begin_output(destination, name, &pending)) return SPI_CREATE_FAILED;
    bool written = true;
    for (uint32_t left = size; left > 0;) {
        const uint32_t part = left < chunk ? left : chunk;
        read_or_zero(data, positioned, buffer.data, part);
        if (fwrite(buffer.data, 1, part, pending.file) != part) {
            written = false;
            break;
        }
        left -= part;
    }
    return commit_output(&pending, written, output_path) ? SPI_OK : SPI_CREATE_FAILED;
}

} // namespace

extern "C" {

SPI_EXPORT int32_t SPI_CALL GetPluginInfo(int32_t index, char *buffer, int32_t buffer_size) {
    return copy_plugin_info(kToldrinInfo, index, buffer, buffer_size);
}

SPI_EXPORT int32_t SPI_CALL IsSupported(const char *path, spi_source source) {
    (void)source; // the table is recognised by its companion data file alone
    char data_path[MAX_PATH];
    if (!data_path_for(path, data_path)) return 0;
    return file_facts(data_path).found ? 1 : 0;
}

SPI_EXPORT spi_result SPI_CALL GetArchiveInfo(const char *source, spi_offset offset, spi_flags flag,
                                              HLOCAL *list_out) {
    if ((flag & SPI_FLAG_MEMORY_INPUT) || !list_out) return SPI_NOT_SUPPORTED;
    const FileFacts facts = file_facts(source);
    if (!facts.found) return SPI_OPEN_FAILED;
    if (facts.size_high != 0) return SPI_NOT_SUPPORTED;

    // The number of records comes from the whole file, whatever the offset.
    const size_t n = facts.size_low / kTableRecordSize;
    const uint64_t list_size = (uint64_t(n) + 1) * kEntryRecordSize;
    if (list_size > kMaxBlockSize) return SPI_ALLOC_FAILED;

    LockedBlock list;
    const spi_result got = list.allocate(LMEM_FIXED, static_cast<SIZE_T>(list_size));
    if (got != SPI_OK) return got;
    StreamHolder table(open_for_read(source));
    if (!table) return SPI_OPEN_FAILED;

    // The whole table is read in one go into the tail of the list, then spread forwards
    // into the entries. Entry i ends where record i starts at the latest, so no record is
    // overwritten before it is read; entries that reach into the tail are cleared first.
    uint8_t *entries = static_cast<uint8_t *>(list.data);
    const size_t table_bytes = n * kTableRecordSize;
    const size_t tail = static_cast<size_t>(list_size) - table_bytes;
    const uint64_t start = file_position(offset);
    read_or_zero(table.file, seek_to(table.file, start), entries + tail, table_bytes);
    table.close();

    for (size_t i = 0; i < n; ++i) {
        uint8_t record[kTableRecordSize];
        memcpy(record, entries + tail + i * kTableRecordSize, kTableRecordSize);
        uint8_t *entry = entries + i * kEntryRecordSize;
        if (i * kEntryRecordSize + kEntryRecordSize > tail) memset(entry, 0, kEntryRecordSize);
        decode_record(record, static_cast<uint32_t>(start + i * kTableRecordSize),
                      reinterpret_cast<spi_entry_info *>(entry));
    }
    memset(entries + n * kEntryRecordSize, 0, kEntryRecordSize); // the end mark

    *list_out = list.hand_over();
    return SPI_OK;
}

SPI_EXPORT spi_result SPI_CALL GetFileInfo(const char *source, spi_offset offset, const char *name, spi_flags flag,
                                           spi_entry_info *entry_out) {
    if ((flag & SPI_FLAG_MEMORY_INPUT) || !name || !entry_out) return SPI_NOT_SUPPORTED;
    const bool ignore_case = (flag & SPI_FLAG_IGNORE_CASE) != 0;
    const FileFacts facts = file_facts(source);
    if (!facts.found) return SPI_OPEN_FAILED;
    // A table that GetArchiveInfo refuses is refused here too, rather than searched in
    // part.
    if (facts.size_high != 0) return SPI_NOT_SUPPORTED;
    StreamHolder table(open_for_read(source));
    if (!table) return SPI_OPEN_FAILED;

    // Every record is visited; when several carry the name, the last one is reported.
    const size_t n = facts.size_low / kTableRecordSize;
    const uint64_t start = file_position(offset);
    const bool positioned = seek_to(table.file, start);
    const size_t chunk_records = n < kScanRecords ? n : kScanRecords;
    LockedBlock chunk;
    if (chunk_records) {
        const spi_result got = chunk.allocate(LMEM_FIXED, chunk_records * kTableRecordSize);
        if (got != SPI_OK) return got;
    }
    uint8_t *records = static_cast<uint8_t *>(chunk.data);
    uint8_t matched[kTableRecordSize];
    bool found = false;
    size_t match_index = 0;
    for (size_t done = 0; done < n;) {
        const size_t count = n - done < chunk_records ? n - done : chunk_records;
        read_or_zero(table.file, positioned, records, count * kTableRecordSize);
        const size_t i = last_matching_record(records, count, name, ignore_case);
        if (i < count) {
            memcpy(matched, records + i * kTableRecordSize, kTableRecordSize);
            match_index = done + i;
            found = true;
        }
        done += count;
    }
    if (!found) return SPI_NO_ENTRY;

    memset(entry_out, 0, sizeof *entry_out);
    decode_record(matched, static_cast<uint32_t>(start + match_index * kTableRecordSize), entry_out);
    return SPI_OK;
}

SPI_EXPORT spi_result SPI_CALL GetFile(const char *source, spi_offset offset, char *destination, spi_flags flag,
                                       spi_progress progress, spi_user user_value) {
    (void)progress; // extraction is a single copy; there is nothing to report
    (void)user_value;
    if ((flag & SPI_FLAG_MEMORY_INPUT) || !destination) return SPI_NOT_SUPPORTED;
    const bool to_memory = (flag & SPI_FLAG_MEMORY_OUTPUT) != 0;

    // Without a data file there is nothing to extract.
    char data_path[MAX_PATH];
    if (!data_path_for(source, data_path)) return SPI_OPEN_FAILED;

    // The record is read again from the table, at the position the host hands back.
    spi_entry_info entry;
    memset(&entry, 0, sizeof entry);
    uint32_t data_offset;
    // Which files the table and the data file are matters only for file output, where
    // the output must not be one of them.
    FileIdentity table_id = {false, 0, 0}, data_id = {false, 0, 0};
    {
        StreamHolder table(open_for_read(source, to_memory ? nullptr : &table_id));
        if (!table) return SPI_OPEN_FAILED;
        data_offset = read_record_at(table.file, static_cast<uint32_t>(file_position(offset)), &entry);
    }

    StreamHolder data(open_for_read(data_path, to_memory ? nullptr : &data_id));
    if (!data) return SPI_OPEN_FAILED;
    const bool positioned = seek_to(data.file, data_offset);

    if (to_memory) {
        // An empty entry still gets a block the host can lock: one zero byte.
        LockedBlock block;
        const spi_result got = block.allocate(LMEM_MOVEABLE, entry.size ? entry.size : 1);
        if (got != SPI_OK) return got;
        // The block is zero-filled already: what the data file does not deliver stays
        // zero without touching it, however large the record says the entry is.
        if (positioned) fread(block.data, 1, entry.size, data.file);
        *reinterpret_cast<HLOCAL *>(destination) = block.hand_over();
        return SPI_OK;
    }

    // File output: destination followed directly by the entry's name, which must name a
    // file inside that directory and must fit.
    char output_path[MAX_PATH];
    const int dir_length = lstrlenA(destination);
    const int name_length = lstrlenA(entry.file_name);
    if (!is_safe_file_name(entry.file_name) || dir_length + name_length + 1 > MAX_PATH) return SPI_CREATE_FAILED;
    lstrcpyA(output_path, destination);
    lstrcatA(output_path, entry.file_name);

    // An entry named like the archive's own files, extracted beside them, would replace
    // the archive while it is read. Which file a name reaches is the file system's
    // business (case, short names, links), so files are compared, not spellings.
    const FileIdentity existing = identity_of_path(output_path);
    if (same_file(existing, data_id) || same_file(existing, table_id))
        return SPI_CREATE_FAILED;

    return write_entry(data.file, positioned, entry.size, destination, entry.file_name, output_path);
}

} // extern "C"
