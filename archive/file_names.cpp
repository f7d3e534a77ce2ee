// Which converted names may become the name of a file in a destination folder.

#include "archive/bind_table.h"

#include <string.h>

#include "frame/ascii.h"

namespace {

bool is_ascii_word(const char *s, size_t n, const char *word) {
    for (size_t i = 0; i < n; ++i)
        if (ascii_lower(static_cast<unsigned char>(s[i])) != static_cast<unsigned char>(word[i])) return false;
    return word[n] == '\0';
}

size_t utf8_char_bytes(const char *c) {
    const unsigned char b = static_cast<unsigned char>(*c);
    const size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    for (size_t i = 1; i < n; ++i)
        if (!c[i]) return i;
    return n;
}

bool utf8_is_superscript_digit(const char *c, size_t bytes) {
    // U+00B9, U+00B2, U+00B3
    return bytes == 2 && static_cast<unsigned char>(c[0]) == 0xC2 &&
           (static_cast<unsigned char>(c[1]) == 0xB9 || static_cast<unsigned char>(c[1]) == 0xB2 ||
            static_cast<unsigned char>(c[1]) == 0xB3);
}

} // namespace

bool is_windows_device_name(const char *name, size_t (*char_bytes)(const char *c),
                            bool (*is_superscript_digit)(const char *c, size_t bytes)) {
    // The part before the first dot, without the spaces that end it.
    size_t base = 0;
    while (name[base] && name[base] != '.') base += char_bytes(name + base);
    while (base > 0 && name[base - 1] == ' ') --base;
    if (base == 3) {
        return is_ascii_word(name, 3, "aux") || is_ascii_word(name, 3, "con") || is_ascii_word(name, 3, "nul") ||
               is_ascii_word(name, 3, "prn");
    }
    if (base < 4 || (!is_ascii_word(name, 3, "com") && !is_ascii_word(name, 3, "lpt"))) return false;
    if (base == 4 && name[3] >= '1' && name[3] <= '9') return true;
    return char_bytes(name + 3) == base - 3 && is_superscript_digit(name + 3, base - 3);
}

bool is_windows_device_name_utf8(const char *name) {
    return is_windows_device_name(name, utf8_char_bytes, utf8_is_superscript_digit);
}

#if defined(_WIN32)

namespace {

// Characters in the system's ANSI code page: a lead byte and the byte after it.
size_t ansi_char_bytes(const char *c) {
    return IsDBCSLeadByte(static_cast<BYTE>(*c)) && c[1] ? 2 : 1;
}

bool ansi_is_superscript_digit(const char *c, size_t bytes) {
    WCHAR w[2] = {0, 0};
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, c, static_cast<int>(bytes), w, 2) != 1) return false;
    return w[0] == 0x00B9 || w[0] == 0x00B2 || w[0] == 0x00B3;
}

} // namespace

bool is_safe_file_name(const char *name) {
    if (!name || !name[0]) return false;
    bool only_dots = true;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p;) {
        if (IsDBCSLeadByte(*p)) {
            if (!p[1]) return false; // a character cut in half
            only_dots = false;
            p += 2;
            continue;
        }
        if (*p < 0x20 || strchr("\\/:*?\"<>|", *p)) return false;
        only_dots = only_dots && *p == '.';
        ++p;
    }
    // Windows drops trailing dots: a name of dots alone would name the folder itself.
    return !only_dots && !is_windows_device_name(name, ansi_char_bytes, ansi_is_superscript_digit);
}

#else

bool is_safe_file_name(const char *name) {
    if (!name || !name[0]) return false;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    return strchr(name, '/') == nullptr;
}

#endif
