// Writing bind tables: the 19-byte record built from a name, a data offset and a size, and
// the rule for names that a record can hold so that the plug-in reads them back unchanged.
// The record layout itself lives in bind_table.h.
#ifndef ARCHIVE_BIND_WRITER_H
#define ARCHIVE_BIND_WRITER_H

#include <stddef.h>
#include <stdint.h>

#include "archive/bind_table.h"

// Whether a name (its bytes as stored, with the dot) comes back unchanged when written
// into a record and read by the plug-in, and if not, which rule it breaks.
enum class RecordNameFit {
    fits,
    no_dot,            // the plug-in always puts a dot between base and extension
    several_dots,      // only one dot can separate base and extension
    base_too_long,     // more than 8 bytes before the dot
    extension_too_long, // more than 3 bytes after the dot
    has_space,         // 0x20 pads the fields and is removed when read
    has_zero,          // a zero byte would end the name early
};

// Checks `name` (`length` bytes, zero bytes counted). Fills *base_length with the bytes
// before the dot when the name fits.
RecordNameFit check_record_name(const uint8_t *name, size_t length, size_t *base_length);

// The rule a name breaks, in words for a message ("its base is longer than 8 bytes").
const char *record_name_rule(RecordNameFit fit);

// Builds the 19-byte record for a name that fits: base and extension padded with spaces,
// data offset and size big-endian. Answers false, writing nothing, when the name does
// not fit.
bool encode_record(const uint8_t *name, size_t length, uint32_t data_offset, uint32_t size,
                   uint8_t record[kTableRecordSize]);

// What a name (its stored bytes, as the plug-in lists it) means on the systems an archive
// is extracted on: one judgement for every tool that writes or checks archives.
enum class NameHazard {
    none,
    unsafe, // empty or only dots, or holding \ / : * ? " < > | (outside double-byte
            // characters) or a control byte: no file can have it everywhere
    device, // a Windows device name (CON, NUL.TXT, COM1.BIN ...): writing it would create no file
};
NameHazard name_hazard(const uint8_t *name, size_t length);

// The hazard in words for a message ("is a device name on Windows; ...").
const char *name_hazard_rule(NameHazard hazard);

// Writes `length` bytes to `key`: the name with every letter in one case, as Windows (where
// the viewer runs) compares file names: ASCII letters outside double-byte characters, and
// code page 932's full-width Latin, Greek and Cyrillic letters. Names with equal keys are
// alike: extracted into one folder there, one replaces the other.
void name_alike_key(const uint8_t *name, size_t length, uint8_t *key);

#endif
