// Finding a record by its converted name, as GetFileInfo does: the last of the records
// whose name equals the wanted one under the host's chosen comparison.

#include "archive/bind_table.h"

#include "frame/ascii.h"

#if defined(_WIN32) && (defined(__i386__) || defined(__x86_64__))
#include <cpuid.h>
#include <emmintrin.h>
#endif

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

bool system_equal(const uint8_t *stored, const char *wanted, bool ignore_case) {
    char name[kNameTextSize];
    convert_name(stored, name);
    return (ignore_case ? lstrcmpiA(name, wanted) : lstrcmpA(name, wanted)) == 0;
}

// Records are looked at one by one: compared here where the bytes decide, or handed to
// the system.
template <bool kIgnoreCase> size_t last_match(const uint8_t *records, size_t count, const char *wanted) {
    const unsigned char *w = reinterpret_cast<const unsigned char *>(wanted);
    size_t found = count;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *r = records + i * kTableRecordSize;
        const Verdict v = compare_printable<kIgnoreCase>(r, w);
        if (v == Verdict::equal || (v == Verdict::ask_system && system_equal(r, wanted, kIgnoreCase))) found = i;
    }
    return found;
}

#if defined(__i386__) || defined(__x86_64__)

// With SSE2 (asked of the processor on every call), most records are turned down after
// one test of their 11 name bytes: when all are printable ASCII and the first is not a
// space, the converted name starts with that byte, so a first byte other than the wanted
// name's settles it. A record is 19 bytes, so the 16 loaded never leave it.
#if defined(__i386__)
// 32-bit Windows callers may hand over a stack aligned to 4 bytes only.
#define LOOKUP_SSE2 __attribute__((target("sse2"), force_align_arg_pointer))
#else
#define LOOKUP_SSE2 __attribute__((target("sse2")))
#endif

template <bool kIgnoreCase>
LOOKUP_SSE2 size_t last_match_sse2(const uint8_t *records, size_t count, const char *wanted) {
    const unsigned char *w = reinterpret_cast<const unsigned char *>(wanted);
    const unsigned char first = kIgnoreCase ? ascii_lower(w[0]) : w[0];
    // A byte is printable ASCII when, plus 0x60, it reads as a signed byte below -33:
    // 0x20-0x7E become 0x80-0xDE (-128 to -34); every other byte lands at -33 or above.
    const __m128i shift = _mm_set1_epi8(0x60);
    const __m128i limit = _mm_set1_epi8(-33);
    constexpr int kNameLanes = (1 << kTableNameBytes) - 1;
    size_t found = count;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *r = records + i * kTableRecordSize;
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r));
        const int printable = _mm_movemask_epi8(_mm_cmplt_epi8(_mm_add_epi8(bytes, shift), limit));
        if ((printable & kNameLanes) == kNameLanes && r[0] != ' ' &&
            (kIgnoreCase ? ascii_lower(r[0]) : r[0]) != first)
            continue;
        const Verdict v = compare_printable<kIgnoreCase>(r, w);
        if (v == Verdict::equal || (v == Verdict::ask_system && system_equal(r, wanted, kIgnoreCase))) found = i;
    }
    return found;
}

bool cpu_has_sse2() {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    return (edx & bit_SSE2) != 0;
}

#endif

} // namespace

size_t last_matching_record(const uint8_t *records, size_t count, const char *wanted, bool ignore_case) {
    if (!all_printable(wanted)) {
        size_t found = count;
        for (size_t i = 0; i < count; ++i)
            if (system_equal(records + i * kTableRecordSize, wanted, ignore_case)) found = i;
        return found;
    }
#if defined(__i386__) || defined(__x86_64__)
    if (cpu_has_sse2())
        return ignore_case ? last_match_sse2<true>(records, count, wanted) : last_match_sse2<false>(records, count, wanted);
#endif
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
