/*
 * Builds 19-byte bind table records from names, and judges names for the tools that write or check
 * archives. check_record_name decides whether a name comes back unchanged through a record and
 * convert_name, and encode_record writes nothing for a name it rejects. name_hazard and
 * name_alike_key read names as code page 932, stepping over the byte after a lead byte so that it
 * is never taken for a separator or a letter.
 */
#include "archive/bind_writer.h"

#include <string.h>

// `dot` stays at `length` until a dot is seen, which is how a second dot is told apart. Zero and
// space are checked byte by byte first, so "A B.C.D" reports has_space. Example: "README.TXT" has
// its dot at 6, and 6 is at most 8; 10 - 6 - 1 = 3 is at most 3, so it fits with a base length of
// 6.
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
    // The subtraction cannot wrap, since `dot` is below `length` here.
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
    // All 11 name bytes start as spaces, so a short base or extension is padded; convert_name
    // removes the padding when the name is read.
    memset(record, 0x20, kTableNameBytes);
    memcpy(record + kRecordBaseName, name, base);
    memcpy(record + kRecordExtension, name + base + 1, length - base - 1);
    write_be32(record + kRecordDataOffset, data_offset);
    write_be32(record + kRecordSize, size);
    return true;
}

namespace {

bool is_cp932_lead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

size_t cp932_char_bytes(const char *c) {
    return is_cp932_lead(static_cast<uint8_t>(c[0])) && c[1] ? 2 : 1;
}

bool cp932_is_superscript_digit(const char *, size_t) { return false; } // code page 932 has none

} // namespace

NameHazard name_hazard(const uint8_t *name, size_t length) {
    bool only_dots = true;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = name[i];
        if (b != '.') only_dots = false;
        if (b < 0x20 || b == 0x7F) return NameHazard::unsafe;
        // A lead byte in the last position has no partner, so it is checked as a single byte.
        if (is_cp932_lead(b) && i + 1 < length) {
            ++i; // the second byte of a character is never a separator
            continue;
        }
        if (strchr("\\/:*?\"<>|", b)) return NameHazard::unsafe;
    }
    if (only_dots) return NameHazard::unsafe; // also the empty name
    // is_windows_device_name reads up to a terminator, so the name is copied into a
    // zero-terminated buffer of at most 63 bytes.
    char text[64];
    const size_t n = length < sizeof text - 1 ? length : sizeof text - 1;
    memcpy(text, name, n);
    text[n] = '\0';
    return is_windows_device_name(text, cp932_char_bytes, cp932_is_superscript_digit) ? NameHazard::device
                                                                                       : NameHazard::none;
}

const char *name_hazard_rule(NameHazard hazard) {
    switch (hazard) {
    case NameHazard::unsafe:
        return "cannot be written safely as a file everywhere (empty, only dots, or with \\ / : * ? \" < > | or "
               "control bytes)";
    case NameHazard::device: return "is a device name on Windows; writing it would not create a file";
    case NameHazard::none: break;
    }
    return "";
}

// Each output byte matches its input position, so two keys compare byte for byte. A lead byte is
// never A-Z, so it is copied unchanged.
void name_alike_key(const uint8_t *name, size_t length, uint8_t *key) {
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = name[i];
        key[i] = b >= 'A' && b <= 'Z' ? static_cast<uint8_t>(b + 32) : b;
        if (!is_cp932_lead(b) || i + 1 == length) continue;
        uint8_t t = name[++i];
        // Each range is mapped onto its lower-case letters, for example full-width A (0x82 0x60)
        // becomes 0x82 0x81. Cyrillic 0x4F-0x60 moves by 0x31, not 0x30, to step over 0x7F.
        if (b == 0x82 && t >= 0x60 && t <= 0x79) t = static_cast<uint8_t>(t + 0x21);      // full-width A-Z
        else if (b == 0x83 && t >= 0x9F && t <= 0xB6) t = static_cast<uint8_t>(t + 0x20); // Greek
        else if (b == 0x84 && t >= 0x40 && t <= 0x60)                                      // Cyrillic (0x7F is no trail byte)
            t = static_cast<uint8_t>(t + (t <= 0x4E ? 0x30 : 0x31));
        key[i] = t;
    }
}
