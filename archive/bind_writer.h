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

#endif
