// Bind archives: a bind table of 19-byte records naming each entry, and a bind data
// file beside it holding the entries' bytes.
//
// Table record (all fields stored, no header, no trailer):
//   0   8  base name, padded with spaces
//   8   3  extension, padded with spaces, no dot
//   11  4  data offset, unsigned big-endian: where the entry starts in the data file
//   15  4  size, unsigned big-endian
#ifndef ARCHIVE_BIND_TABLE_H
#define ARCHIVE_BIND_TABLE_H

#include <stddef.h>
#include <stdint.h>

#include "frame/byte_order.h"
#include "frame/spi_abi.h"

// The table record's fields: where each starts and how wide it is.
constexpr size_t kRecordBaseName = 0;    // 8 bytes, space-padded
constexpr size_t kRecordBaseBytes = 8;
constexpr size_t kRecordExtension = 8;   // 3 bytes, space-padded, no dot
constexpr size_t kRecordExtensionBytes = 3;
constexpr size_t kRecordDataOffset = 11; // 4 bytes, big-endian
constexpr size_t kRecordSize = 15;       // 4 bytes, big-endian
constexpr size_t kTableRecordSize = 19;
constexpr size_t kTableNameBytes = kRecordBaseBytes + kRecordExtensionBytes;
static_assert(kRecordExtension == kRecordBaseName + kRecordBaseBytes, "the extension follows the base name");
static_assert(kRecordDataOffset == kTableNameBytes && kRecordSize == kRecordDataOffset + 4 &&
                  kTableRecordSize == kRecordSize + 4,
              "name, data offset and size fill the 19-byte record");
// Data offsets and sizes are unsigned 32-bit: the largest value either field holds.
constexpr uint64_t kLargestFieldValue = 0xFFFFFFFFu;
constexpr size_t kEntryRecordSize = sizeof(spi_entry_info);

// A converted name with its terminator: at most 8 + 1 + 3 characters and a zero.
constexpr size_t kNameTextSize = 13;

// The method label of every entry: "-" and four half-width katakana and "-" in code
// page 932, written byte for byte whatever the system's code page.
constexpr uint8_t kMethodLabel[8] = {0x2D, 0xB2, 0xDD, 0xC1, 0xB7, 0x2D, 0x00, 0x00};

// The bind data file's path: the table path with its final ".tbl" (any case, with at
// least one byte before it) replaced by ".dat". Writes it into `out` (MAX_PATH bytes) and
// answers non-zero; answers 0 and leaves `out` alone when the path has no such ending or
// the data path would not fit.
int data_path_for(const char *table_path, char *out);

// Turns the 11 stored name bytes into a file name: base, dot, extension, with every 0x20
// byte removed; a zero byte ends the name wherever it stands (before the dot when it is in
// the base). Writes the name and its terminator to `out` (kNameTextSize bytes of room)
// and nothing beyond them; answers the name's length.
size_t convert_name(const uint8_t *stored, char *out);

// The last of `count` consecutive table records whose converted name equals `wanted`
// under the comparison the host chose: with regard to case (lstrcmpA) or without
// (lstrcmpiA). Answers its index, or `count` when none does.
size_t last_matching_record(const uint8_t *records, size_t count, const char *wanted, bool ignore_case);

// Fills an entry from one table record found at table position `position`: the method
// label, position, sizes, timestamp and checksum, and the converted name. Other bytes of
// the entry keep what they held. Answers the record's data offset.
uint32_t decode_record(const uint8_t *record, uint32_t position, spi_entry_info *entry);

// Whether a converted name may be appended to a destination folder as the name of a file
// written there: it must name a file inside that folder and nothing else.
//  - Everywhere: not empty, not "." or "..".
//  - Natively: no '/'. A backslash, a colon or any other byte is an ordinary character of
//    a file name.
//  - Windows: read character by character in the system's ANSI code page, so that the
//    second byte of a double-byte character (0x5C among them) is never taken for a
//    separator; no '\\', '/', ':', '*', '?', '"', '<', '>', '|' or control character, no
//    lead byte without its second byte, not only dots, and not a device name (AUX, CON,
//    NUL, PRN, COM1-COM9, LPT1-LPT9, and COM or LPT with a superscript 1, 2 or 3), in any
//    case, alone or before a dot.
bool is_safe_file_name(const char *name);

// Whether a file name is one that Windows keeps for a device in every folder: AUX, CON,
// NUL, PRN, COM1-COM9, LPT1-LPT9, or COM or LPT followed by a superscript one, two or
// three; in any case of the ASCII letters, alone or before a dot, with spaces before the
// dot. `char_bytes` answers how many bytes the character at a position takes in the
// name's encoding, and `is_superscript_digit` whether the character of that many bytes is
// a superscript one, two or three. Used by the plug-in (ANSI code page) and by the tools
// (UTF-8), so that both hold the same rule.
bool is_windows_device_name(const char *name, size_t (*char_bytes)(const char *c),
                            bool (*is_superscript_digit)(const char *c, size_t bytes));

// The same for a name in UTF-8.
bool is_windows_device_name_utf8(const char *name);

#endif
