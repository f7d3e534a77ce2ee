// Which converted names may become the name of a file in a destination folder.

#include "archive/bind_table.h"

#include <string.h>

#include "frame/ascii.h"

#if defined(_WIN32)

namespace {

bool is_ascii_word(const char *s, size_t n, const char *word) {
    for (size_t i = 0; i < n; ++i)
        if (ascii_lower(static_cast<unsigned char>(s[i])) != static_cast<unsigned char>(word[i])) return false;
    return word[n] == '\0';
}

// Whether the character at `c` (one byte, or two where the first is a lead byte) is a
// superscript one, two or three in the system's ANSI code page.
bool is_superscript_digit(const char *c, int bytes) {
    WCHAR w[2] = {0, 0};
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, c, bytes, w, 2) != 1) return false;
    return w[0] == 0x00B9 || w[0] == 0x00B2 || w[0] == 0x00B3;
}

// A device name: the part before the first dot, without trailing spaces, is one of the
// names Windows keeps for devices in every folder.
bool is_device_name(const char *name) {
    size_t base = 0;
    while (name[base] && name[base] != '.') base += IsDBCSLeadByte(static_cast<BYTE>(name[base])) ? 2 : 1;
    while (base > 0 && name[base - 1] == ' ') --base;
    if (base == 3) {
        return is_ascii_word(name, 3, "aux") || is_ascii_word(name, 3, "con") || is_ascii_word(name, 3, "nul") ||
               is_ascii_word(name, 3, "prn");
    }
    if (base != 4 && base != 5) return false;
    if (!is_ascii_word(name, 3, "com") && !is_ascii_word(name, 3, "lpt")) return false;
    if (base == 4 && name[3] >= '1' && name[3] <= '9') return true;
    return is_superscript_digit(name + 3, static_cast<int>(base - 3));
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
    return !only_dots && !is_device_name(name);
}

#else

bool is_safe_file_name(const char *name) {
    if (!name || !name[0]) return false;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    return strchr(name, '/') == nullptr;
}

#endif
