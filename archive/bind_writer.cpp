#include "archive/bind_writer.h"

#include <string.h>

RecordNameFit check_record_name(const uint8_t *name, size_t length, size_t *base_length) {
    size_t dot = length;
    for (size_t i = 0; i < length; ++i) {
        if (name[i] == 0x00) return RecordNameFit::has_zero;
        if (name[i] == 0x20) return RecordNameFit::has_space;
        if (name[i] == '.') {
            if (dot != length) return RecordNameFit::several_dots;
            dot = i;
        }
    }
    if (dot == length) return RecordNameFit::no_dot;
    if (dot > kRecordBaseBytes) return RecordNameFit::base_too_long;
    if (length - dot - 1 > kRecordExtensionBytes) return RecordNameFit::extension_too_long;
    if (base_length) *base_length = dot;
    return RecordNameFit::fits;
}

const char *record_name_rule(RecordNameFit fit) {
    switch (fit) {
    case RecordNameFit::fits: return "it fits";
    case RecordNameFit::no_dot: return "it has no dot; every name is read back as BASE.EXT";
    case RecordNameFit::several_dots: return "it has more than one dot; only one separates base and extension";
    case RecordNameFit::base_too_long: return "its base (before the dot) is longer than 8 bytes";
    case RecordNameFit::extension_too_long: return "its extension (after the dot) is longer than 3 bytes";
    case RecordNameFit::has_space: return "it contains a space, which is removed when the name is read";
    case RecordNameFit::has_zero: return "it contains a zero byte, which would end the name";
    }
    return "it does not fit a record";
}

bool encode_record(const uint8_t *name, size_t length, uint32_t data_offset, uint32_t size,
                   uint8_t record[kTableRecordSize]) {
    size_t base = 0;
    if (check_record_name(name, length, &base) != RecordNameFit::fits) return false;
    memset(record, 0x20, kTableNameBytes);
    memcpy(record + kRecordBaseName, name, base);
    memcpy(record + kRecordExtension, name + base + 1, length - base - 1);
    write_be32(record + kRecordDataOffset, data_offset);
    write_be32(record + kRecordSize, size);
    return true;
}
