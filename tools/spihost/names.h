// Entry names as people read and type them. An archive stores each name as up to 12
// bytes, normally code page 932 text; spihost shows and writes them as UTF-8 (as UTF-16
// file names on Windows) and takes them back in that form.
//
// The escape form: a byte that cannot be shown as a character of its own is written as
// '%' and two hexadecimal digits (upper case), e.g. %1B for ESC, %81 for a lone lead byte.
// That covers bytes that are not valid code page 932, characters that would not come back
// as the same bytes, and control bytes (0x00-0x1F, 0x7F), so a name never moves the
// cursor or colours the terminal. A stored '%' stays '%' unless two hexadecimal digits
// follow it, in which case it is written %25. Reading text back, '%' and two hexadecimal
// digits (either case) always stand for that byte, so every stored name comes back
// exactly.
#ifndef TOOLS_SPIHOST_NAMES_H
#define TOOLS_SPIHOST_NAMES_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace spihost {

enum class NameEncoding { cp932, raw };

// Stored name bytes as text for people and for file names: code page 932 decoded to UTF-8;
// bytes that are not valid code page 932 get one reversible escape form; `raw` keeps bytes.
std::string stored_to_display(const std::string &stored, NameEncoding enc);
// The same, appended to `out` (for loops over many names: no string per name).
void append_display(const char *stored, size_t size, NameEncoding enc, std::string *out);

// How many of the first `size` stored bytes, from the start, show as themselves whatever
// the encoding (printable ASCII but '%'): when that is all of them, the stored bytes are the
// name's text as they stand.
inline size_t plain_run(const char *stored, size_t size) {
    size_t n = 0;
    while (n < size && stored[n] >= 0x20 && stored[n] < 0x7F && stored[n] != '%') ++n;
    return n;
}

// The inverse: a UTF-8 name (escapes allowed, unless `escapes` is false: a real file's
// name means its characters) to stored bytes. False when a character has no code page
// 932 form, with `why` naming it ("has a character with no code page 932 form: U+00E9
// (é)").
bool display_to_stored(const std::string &text, NameEncoding enc, std::string *stored, std::string *why = nullptr,
                       bool escapes = true);

// The escape of one byte: "%" and two upper-case hexadecimal digits.
std::string escape_byte(unsigned char byte);

// Text for the terminal: control bytes (but newlines) and bytes that are not part of
// well-formed UTF-8 as %HH, so nothing a user typed or a file holds moves the cursor.
std::string escaped_for_terminal(const std::string &text);

// One character of UTF-8 at `at`: its length, or 0 when the bytes there are not
// well-formed UTF-8 (overlong forms and surrogates included).
size_t read_utf8(const std::string &s, size_t at, uint32_t *c);
// Appends a character as UTF-8.
void append_utf8(uint32_t c, std::string *out);
// The value of a hexadecimal digit (either case), or -1.
int hex_value(char c);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_utf8(const std::string &text);

// Text from a command line or a names file in the user's locale (the system's code page
// on Windows) as UTF-8; unchanged when it already is UTF-8 or cannot be converted.
std::string locale_to_utf8(const std::string &text);

// ASCII letters to lower case (UTF-8 multi-byte characters hold no ASCII bytes).
std::string ascii_folded(const std::string &text);

} // namespace spihost

#endif
