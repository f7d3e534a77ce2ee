// Case folding of the ASCII letters only, whatever the locale or code page.
#ifndef FRAME_ASCII_H
#define FRAME_ASCII_H

inline unsigned char ascii_lower(unsigned char c) {
    return static_cast<unsigned>(c - 'A') < 26u ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Whether two names are the same but for the case of ASCII letters, as a file system that
// ignores case (Windows, a disc) compares them. A disc copied to a case-sensitive system
// is read by this rule: a name that is not there as spelled names the first entry of its
// folder, in byte order, that is the same in this way (the platform layer's lookups,
// which the plug-ins and spihost reach through frame's spelling_on_disk).
inline bool equal_ignoring_ascii_case(const char *a, const char *b) {
    while (*a && ascii_lower(static_cast<unsigned char>(*a)) == ascii_lower(static_cast<unsigned char>(*b))) ++a, ++b;
    return *a == '\0' && *b == '\0';
}

#endif
