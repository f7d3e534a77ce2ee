#include "archive/bind_table.h"

#include <string.h>

#include "frame/file_io.h"

int data_path_for(const char *table_path, char *out) {
    if (!table_path || !*table_path) return 0;
    // Walk back from the terminator; the first byte is never compared, so ".tbl" needs
    // at least one byte before it.
    for (int p = lstrlenA(table_path); p > 0; --p) {
        if (lstrcmpiA(table_path + p, ".tbl") != 0) continue;
        if (p + 5 > MAX_PATH) return 0; // the kept part, ".dat" and the terminator
        memcpy(out, table_path, static_cast<size_t>(p));
        memcpy(out + p, ".dat", 5);
        return 1;
    }
    return 0;
}

size_t convert_name(const uint8_t *stored, char *out) {
    size_t w = 0;
    for (size_t i = 0; i < kTableNameBytes; ++i) {
        if (i == kRecordExtension) out[w++] = '.';
        const char c = static_cast<char>(stored[i]);
        if (c == '\0') break;
        out[w] = c;
        w += c != ' ';
    }
    out[w] = '\0';
    return w;
}

uint32_t decode_record(const uint8_t *record, uint32_t position, spi_entry_info *entry) {
    const uint32_t size = read_be32(record + kRecordSize);
    memcpy(entry->method, kMethodLabel, 7);
    entry->position = position;
    entry->packed_size = size;
    entry->size = size;
    entry->timestamp = 0;
    convert_name(record, entry->file_name);
    entry->checksum = 0;
    return read_be32(record + kRecordDataOffset);
}
