// Finding a record by its converted name, as GetFileInfo does: the last of the records
// whose name equals the wanted one under the host's chosen comparison.

#include "archive/bind_table.h"

#include "frame/ascii.h"

#include <string.h>

#if defined(_WIN32)

// The system's comparisons follow the user's locale and code page. Where both names hold
// printable ASCII only (0x20 to 0x7E), they answer exactly as comparing the bytes does,
// folding the ASCII letters when case is ignored; so such names are compared here, record
// by record while the stored bytes are read, and every name with any other byte is
// converted and handed to the system as before.
namespace {

bool printable(unsigned char c) {
    return static_cast<unsigned>(c - 0x20) < 0x5Fu;
}

bool all_printable(const char *s) {
    for (; *s; ++s)
        if (!printable(static_cast<unsigned char>(*s))) return false;
    return true;
}

// The three answers for one record: its converted name equals the wanted one, differs
// from it, or holds a byte that only the system can judge.
enum class Verdict { equal, different, ask_system };

template <bool kIgnoreCase> Verdict compare_printable(const uint8_t *stored, const unsigned char *w) {
    bool same = true;
    for (size_t i = 0; i < kTableNameBytes; ++i) {
        if (i == kRecordExtension) {
            same = same && *w == '.';
            if (same) ++w;
        }
        const unsigned char c = stored[i];
        if (c == '\0') break;
        if (!printable(c)) return Verdict::ask_system;
        if (c == ' ' || !same) continue;
        const unsigned char a = kIgnoreCase ? ascii_lower(c) : c;
        const unsigned char b = kIgnoreCase ? ascii_lower(*w) : *w;
        same = a == b;
        ++w;
    }
    return same && *w == '\0' ? Verdict::equal : Verdict::different;
}

// The bytes of `x` that lie outside 0x20 to 0x7E (a zero included) have their top bit set
// in the answer; it is 0 when there are none. (Bytes next to such a byte may be marked
// too; only whether there is one counts.)
inline uint32_t unprintable_bytes(uint32_t x) {
    const uint32_t below = (x - 0x20202020u) & ~x;
    const uint32_t above = (x + 0x01010101u) | x;
    return (below | above) & 0x80808080u;
}

inline uint32_t load32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Whether all 11 stored name bytes are printable ASCII, so none is a zero either. The
// twelfth byte loaded (the data offset's first) is replaced by a space; Windows runs on
// little-endian processors, so it is the top byte of the third word.
inline bool name_bytes_printable(const uint8_t *r) {
    const uint32_t third = (load32(r + 8) & 0x00FFFFFFu) | 0x20000000u;
    return (unprintable_bytes(load32(r)) | unprintable_bytes(load32(r + 4)) | unprintable_bytes(third)) == 0;
}

bool system_equal(const uint8_t *stored, const char *wanted, bool ignore_case) {
    char name[kNameTextSize];
    convert_name(stored, name);
    return (ignore_case ? lstrcmpiA(name, wanted) : lstrcmpA(name, wanted)) == 0;
}

template <bool kIgnoreCase> size_t last_match(const uint8_t *records, size_t count, const char *wanted) {
    const unsigned char *w = reinterpret_cast<const unsigned char *>(wanted);
    const unsigned char first = kIgnoreCase ? ascii_lower(w[0]) : w[0];
    size_t found = count;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *r = records + i * kTableRecordSize;
        // Most records are turned down here: a name of printable bytes whose first byte is
        // not a space converts to a name that starts with that byte.
        if (name_bytes_printable(r) && r[0] != ' ' && (kIgnoreCase ? ascii_lower(r[0]) : r[0]) != first) continue;
        const Verdict v = compare_printable<kIgnoreCase>(r, w);
        if (v == Verdict::equal || (v == Verdict::ask_system && system_equal(r, wanted, kIgnoreCase))) found = i;
    }
    return found;
}

} // namespace

size_t last_matching_record(const uint8_t *records, size_t count, const char *wanted, bool ignore_case) {
    if (!all_printable(wanted)) {
        size_t found = count;
        for (size_t i = 0; i < count; ++i)
            if (system_equal(records + i * kTableRecordSize, wanted, ignore_case)) found = i;
        return found;
    }
    return ignore_case ? last_match<true>(records, count, wanted) : last_match<false>(records, count, wanted);
}

#else

// win32compat's lstrcmpA compares bytes and its lstrcmpiA folds the ASCII letters only.
// The same comparison is made here while each name is converted, so that a record is
// turned down at its first differing byte, most of them at their very first.
namespace {

template <bool kIgnoreCase> unsigned char fold(unsigned char c) {
    return kIgnoreCase ? ascii_lower(c) : c;
}

template <bool kIgnoreCase> bool name_matches(const uint8_t *stored, const unsigned char *w) {
    for (size_t i = 0; i < kTableNameBytes; ++i) {
        if (i == kRecordExtension) {
            if (*w != '.') return false;
            ++w;
        }
        const unsigned char c = stored[i];
        if (c == '\0') break;
        if (c == ' ') continue;
        if (fold<kIgnoreCase>(c) != fold<kIgnoreCase>(*w)) return false;
        ++w;
    }
    return *w == '\0';
}

template <bool kIgnoreCase> size_t last_match(const uint8_t *records, size_t count, const char *wanted) {
    const unsigned char *w = reinterpret_cast<const unsigned char *>(wanted);
    // The bytes a matching record can start with: the name's first character (in either
    // case when case is ignored), or a space or a zero, which are not characters of the
    // converted name.
    bool may_start[256] = {};
    may_start[0x20] = may_start[0x00] = true;
    may_start[w[0]] = true;
    if (kIgnoreCase && static_cast<unsigned>((w[0] | 0x20) - 'a') < 26u) may_start[w[0] ^ 0x20] = true; // a letter's other case

    // Eight records are tested with one branch; only a group with a possible start is
    // looked at record by record.
    size_t found = count;
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const uint8_t *r = records + i * kTableRecordSize;
        constexpr size_t k = kTableRecordSize;
        const bool any = may_start[r[0]] | may_start[r[k]] | may_start[r[2 * k]] | may_start[r[3 * k]] |
                         may_start[r[4 * k]] | may_start[r[5 * k]] | may_start[r[6 * k]] | may_start[r[7 * k]];
        if (!any) continue;
        for (size_t k = 0; k < 8; ++k)
            if (name_matches<kIgnoreCase>(r + k * kTableRecordSize, w)) found = i + k;
    }
    for (; i < count; ++i)
        if (name_matches<kIgnoreCase>(records + i * kTableRecordSize, w)) found = i;
    return found;
}

} // namespace

size_t last_matching_record(const uint8_t *records, size_t count, const char *wanted, bool ignore_case) {
    return ignore_case ? last_match<true>(records, count, wanted) : last_match<false>(records, count, wanted);
}

#endif
