/*
 * Converts entry names between stored bytes and UTF-8 text. On the first name that holds a byte or
 * character above ASCII, a table is built once from the system converter: the Windows code page
 * functions, or iconv elsewhere. It lists every code page 932 character that round-trips and
 * serves both directions. append_display walks stored bytes, copying printable ASCII runs and
 * writing controls, unknown bytes and an ambiguous '%' as %HH. display_to_stored reads UTF-8 back,
 * undoing escapes and looking each character up in the reverse map. The small UTF-8 helpers read,
 * write, check and terminal-escape text, and locale_to_utf8 converts command-line text from the
 * locale's code set.
 */
#include "tools/spihost/names.h"

#include <stdint.h>

#include <cstdio>

#include <string>
#include <unordered_map>

#include "frame/byte_order.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#endif

namespace spihost {

namespace {

// The code page number the Windows converter is asked for; the iconv path names the same code page
// by its CP932 label instead.
constexpr unsigned kCodePage = 932;

// Bytes that begin a two-byte code in code page 932; any other byte above 0x7F is looked up on its
// own in the single-byte row.
bool is_lead_byte(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
// Bytes that may follow a lead byte; the table asks the converter only about these pairs, so a
// pair with any other trail byte keeps the entry 0.
bool is_trail_byte(unsigned char b) { return b >= 0x40 && b <= 0xFC && b != 0x7F; }
// C0 controls and DEL, the bytes that are escaped so a name cannot steer a terminal.
bool is_control(uint32_t c) { return c < 0x20 || c == 0x7F; }

// "U+00E9 (é)"; a combining mark, which a decomposed (NFD) name holds, is named as one.
std::string character_name(uint32_t c) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    // U+0300–U+036F are the combining diacritical marks, and U+3099/U+309A the combining kana
    // voiced and semi-voiced marks, which a decomposed name carries after its base letter.
    const bool combining = (c >= 0x300 && c <= 0x36F) || c == 0x3099 || c == 0x309A;
    if (combining)
        return std::string(code) + ", a combining mark of a decomposed (NFD) name; write it composed (NFC)";
    std::string shown;
    // Control characters get only their code, so the message cannot carry them; anything else is
    // appended after it, e.g. 0xE9 gives "U+00E9 (é)".
    if (c >= 0x20) append_utf8(c, &shown);
    return shown.empty() ? std::string(code) : std::string(code) + " (" + shown + ")";
}


// ---------------------------------------------------------------------------------------
// The system's code page 932 converter, asked once for every character the code page has.
// A character counts only when it comes back as the same bytes: code page 932 gives some
// characters two codes, and a name must round-trip.

#if defined(_WIN32)
// Decodes `n` bytes as one character; 0 when they are not one.
uint32_t system_decode(const char *bytes, int n) {
    // Two wide characters of room: bytes that decode to more than one unit, or that fail under
    // MB_ERR_INVALID_CHARS, count as no character (0).
    wchar_t w[2];
    const int m = MultiByteToWideChar(kCodePage, MB_ERR_INVALID_CHARS, bytes, n, w, 2);
    return m == 1 ? static_cast<uint32_t>(w[0]) : 0;
}
// Encodes one character of the Basic Multilingual Plane; the number of bytes, or 0.
int system_encode(uint32_t c, char *out) {
    // A surrogate or a character above U+FFFF cannot be one wchar_t here, so it has no form in
    // this direction.
    if (c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    const wchar_t w = static_cast<wchar_t>(c);
    BOOL used_default = FALSE;
    // WC_NO_BEST_FIT_CHARS together with used_default rejects a character that would only map to a
    // look-alike or the default character, so only exact forms are counted.
    const int n = WideCharToMultiByte(kCodePage, WC_NO_BEST_FIT_CHARS, &w, 1, out, 2, nullptr, &used_default);
    return used_default ? 0 : n;
}
#else
class Converter {
public:
    // Both directions are opened once per table build. A failed open leaves (iconv_t)-1, which
    // convert turns into 0. Without a CP932 converter the table stays empty, every stored byte
    // above 0x7F is escaped, and any non-ASCII display character is refused.
    Converter() : decode_(iconv_open("UTF-32LE", "CP932")), encode_(iconv_open("CP932", "UTF-32LE")) {}
    ~Converter() {
        if (decode_ != reinterpret_cast<iconv_t>(-1)) iconv_close(decode_);
        if (encode_ != reinterpret_cast<iconv_t>(-1)) iconv_close(encode_);
    }
    uint32_t decode(const char *bytes, int n) {
        // Exactly four bytes out means exactly one UTF-32 character; input that decodes to two
        // characters overflows the buffer, and input that decodes to none writes nothing, so both
        // give 0.
        uint8_t out[4]; // one character, no more
        return convert(decode_, bytes, static_cast<size_t>(n), out, sizeof out) == 4 ? read_le32(out) : 0;
    }
    int encode(uint32_t c, char *out) {
        // The character goes in as one UTF-32LE unit; at most two bytes may come out, so a
        // character needing more fails.
        uint8_t in[4];
        write_le32(in, c);
        return convert(encode_, in, sizeof in, out, 2);
    }

private:
    // Converts the whole of `in`; the number of bytes written, or 0.
    static int convert(iconv_t cd, const void *in, size_t il, void *out, size_t ol) {
        if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
        char *ip = static_cast<char *>(const_cast<void *>(in)), *op = static_cast<char *>(out);
        const size_t room = ol;
        // Resets the conversion state so that the outcome of the previous call cannot affect this
        // one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // An error (invalid input, too little room) or input left unconverted gives 0.
        if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return 0;
        // The bytes written are the room given less the room left, e.g. 2 - 0 = 2 for a two-byte
        // code.
        return static_cast<int>(room - ol);
    }
    iconv_t decode_, encode_;
};
#endif

// Every character of code page 932 above ASCII that round-trips, both ways.
struct CodeTable {
    uint32_t single[128] = {};     // bytes 0x80-0xFF standing alone; 0 when not a character
    // 128 lead rows × 256 trails × 4 bytes is 128 KiB, built once and kept for the process.
    uint32_t pair[128][256] = {};   // [lead - 0x80][trail]; 0 when not a character
    // Filled by keep. When two byte sequences decode to the same character, only the one that
    // encode gives back passes, so each character maps to exactly one code.
    std::unordered_map<uint32_t, uint16_t> to_bytes; // character -> one byte or lead << 8 | trail

    CodeTable() {
#if !defined(_WIN32)
        // The converter lives only while the table is built; the lambdas give both systems the
        // same decode/encode call form.
        Converter converter;
        auto decode = [&](const char *b, int n) { return converter.decode(b, n); };
        auto encode = [&](uint32_t c, char *o) { return converter.encode(c, o); };
#else
        auto decode = system_decode;
        auto encode = system_encode;
#endif
        auto keep = [&](const char *bytes, int n) -> uint32_t {
            const uint32_t c = decode(bytes, n);
            char back[2];
            // Refused: anything below U+00A0 (so no ASCII or C1 control comes from a high byte), a
            // character whose encoding has another length, or one that comes back as different
            // bytes.
            if (c < 0xA0 || encode(c, back) != n || back[0] != bytes[0] || (n == 2 && back[1] != bytes[1])) return 0;
            const unsigned char b0 = static_cast<unsigned char>(bytes[0]);
            // One byte is stored as its value and a pair as lead << 8 | trail. Every lead is at
            // least 0x81, so a value above 0xFF always marks a pair.
            to_bytes[c] = static_cast<uint16_t>(n == 1 ? b0 : (b0 << 8) | static_cast<unsigned char>(bytes[1]));
            return c;
        };
        // Standing alone, only the half-width katakana are characters on every system (some
        // give the other bytes C1 controls or private-use characters).
        for (unsigned b = 0xA1; b <= 0xDF; ++b) {
            const char one[1] = {static_cast<char>(b)};
            // single is indexed from 0x80; bytes outside 0xA1–0xDF are never asked about, stay 0
            // and are escaped.
            single[b - 0x80] = keep(one, 1);
        }
        // Every allowed pair is asked about: 60 lead bytes (0x81–0x9F, 0xE0–0xFC) × 188 trail
        // bytes, which is 11,280 conversions per build.
        for (unsigned lead = 0x80; lead < 0x100; ++lead) {
            if (!is_lead_byte(static_cast<unsigned char>(lead))) continue;
            for (unsigned trail = 0; trail < 0x100; ++trail) {
                if (!is_trail_byte(static_cast<unsigned char>(trail))) continue;
                const char two[2] = {static_cast<char>(lead), static_cast<char>(trail)};
                pair[lead - 0x80][trail] = keep(two, 2);
            }
        }
    }
};

const CodeTable &code_table() {
    // A function-local static is built on first use, and C++11 makes that initialization
    // thread-safe; names that are plain ASCII never build it.
    static const CodeTable table;
    return table;
}

} // namespace

// Used by both directions to recognise %HH; any character outside 0-9, a-f and A-F gives -1.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The range picks 1–4 bytes, e.g. U+00E9: 0xC0 | (0xE9 >> 6) = 0xC3 and 0x80 | (0xE9 & 0x3F) =
// 0xA9, giving C3 A9.
void append_utf8(uint32_t c, std::string *out) {
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The first byte sets the length, its payload bits and the least value that length may encode. at
// must be below s.size(), as every caller's loop keeps it.
size_t read_utf8(const std::string &s, size_t at, uint32_t *c) {
    const unsigned char b = static_cast<unsigned char>(s[at]);
    size_t n;
    uint32_t v, min;
    if (b < 0x80) return *c = b, 1;
    if ((b & 0xE0) == 0xC0) n = 2, v = b & 0x1F, min = 0x80;
    else if ((b & 0xF0) == 0xE0) n = 3, v = b & 0x0F, min = 0x800;
    else if ((b & 0xF8) == 0xF0) n = 4, v = b & 0x07, min = 0x10000;
    else return 0;
    // A sequence cut off by the end of the string is not a character.
    if (at + n > s.size()) return 0;
    for (size_t i = 1; i < n; ++i) {
        const unsigned char t = static_cast<unsigned char>(s[at + i]);
        if ((t & 0xC0) != 0x80) return 0;
        v = (v << 6) | (t & 0x3F);
    }
    // An overlong form is refused, such as C0 80 decoding to 0, which is below the 0x80 minimum.
    // So is anything beyond U+10FFFF or a surrogate D800–DFFF.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *c = v;
    return n;
}

std::string escape_byte(unsigned char byte) {
    static const char digits[] = "0123456789ABCDEF";
    // High nibble, then low nibble, in upper-case digits, e.g. 0x1B gives "%1B".
    return std::string{'%', digits[byte >> 4], digits[byte & 15]};
}

void append_display(const char *stored, size_t size, NameEncoding enc, std::string *out) {
    // raw appends the bytes as they are: no control or '%' is escaped in this mode.
    if (enc == NameEncoding::raw) {
        out->append(stored, size);
        return;
    }
    // The code table is fetched only when a byte above 0x7F appears, so all-ASCII names never
    // build it.
    const CodeTable *table = nullptr;
    for (size_t i = 0; i < size;) {
        // A run of printable ASCII but '%' (most names are nothing else) is its own text.
        if (const size_t plain = plain_run(stored + i, size - i)) {
            out->append(stored + i, plain);
            i += plain;
            continue;
        }
        const unsigned char b = static_cast<unsigned char>(stored[i]);
        if (b < 0x80) {
            // Only bytes where plain_run stopped reach here: a control, a '%', or a high byte. A
            // '%' becomes %25 only when two hex digits follow, e.g. stored "%41" shows as "%2541"
            // and reads back as "%41", while "%G" shows unchanged.
            if (is_control(b)) {
                *out += escape_byte(b);
            } else if (b == '%' && i + 2 < size && hex_value(stored[i + 1]) >= 0 && hex_value(stored[i + 2]) >= 0) {
                *out += "%25"; // would otherwise read as an escape
            } else {
                out->push_back(static_cast<char>(b));
            }
            ++i;
            continue;
        }
        if (!table) table = &code_table();
        uint32_t c = 0;
        size_t n = 1;
        // A lead byte with a byte after it is looked up as a pair; a lone lead at the end leaves c
        // at 0 and is escaped.
        if (is_lead_byte(b)) {
            if (i + 1 < size) {
                c = table->pair[b - 0x80][static_cast<unsigned char>(stored[i + 1])];
                n = 2;
            }
        } else {
            // Other high bytes (0x80, 0xA0–0xDF, 0xFD–0xFF) are looked up alone; only 0xA1–0xDF
            // can be nonzero.
            c = table->single[b - 0x80];
        }
        // E.g. lead 0x81 followed by 0x7F: the pair entry is 0, so %81 is written and 0x7F is read
        // next, where it escapes as %7F.
        if (c == 0) {
            *out += escape_byte(b); // the byte after a bad lead byte is read again on its own
            ++i;
        } else {
            append_utf8(c, out);
            i += n;
        }
    }
}

std::string stored_to_display(const std::string &stored, NameEncoding enc) {
    std::string out;
    append_display(stored.data(), stored.size(), enc, &out);
    return out;
}

// Escapes are honoured only under cp932 with escapes on; under raw a '%' is copied like any byte.
// The result is built apart and stored only on success, so a failure leaves *stored unchanged.
bool display_to_stored(const std::string &text, NameEncoding enc, std::string *stored, std::string *why, bool escapes) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '%' && escapes && enc == NameEncoding::cp932 && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            // E.g. "%e9" gives byte 0xE9 (14 × 16 + 9 = 233); either case is read back, though
            // only upper case is written.
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 3;
            continue;
        }
        if (enc == NameEncoding::raw) {
            // raw copies the text's bytes with no UTF-8 check.
            out.push_back(text[i++]);
            continue;
        }
        uint32_t c;
        const size_t n = read_utf8(text, i, &c);
        if (n == 0) {
            // The first malformed byte is named, e.g. a lone 0xFF gives "is not UTF-8 text (byte
            // %FF)".
            if (why) *why = "is not UTF-8 text (byte " + escape_byte(static_cast<unsigned char>(text[i])) + ")";
            return false;
        }
        i += n;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        // Only a name with a character above ASCII builds the table.
        const CodeTable &table = code_table();
        const auto found = table.to_bytes.find(c);
        if (found == table.to_bytes.end()) {
            if (why) *why = "has a character with no code page 932 form: " + character_name(c);
            return false;
        }
        // A pair is written lead then trail; a single-byte code writes just its low byte.
        if (found->second > 0xFF) out.push_back(static_cast<char>(found->second >> 8));
        out.push_back(static_cast<char>(found->second & 0xFF));
    }
    *stored = std::move(out);
    return true;
}

// Each malformed byte or control becomes one %HH and scanning resumes at the next byte, so a
// broken sequence is escaped byte by byte. A newline is kept so messages still break lines.
std::string escaped_for_terminal(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    uint32_t c;
    for (size_t i = 0; i < text.size();) {
        const size_t n = read_utf8(text, i, &c);
        if (n == 0 || (is_control(c) && c != '\n')) {
            out += escape_byte(static_cast<unsigned char>(text[i++]));
            continue;
        }
        out.append(text, i, n);
        i += n;
    }
    return out;
}

bool is_utf8(const std::string &text) {
    uint32_t c;
    for (size_t i = 0; i < text.size();) {
        const size_t n = read_utf8(text, i, &c);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string locale_to_utf8(const std::string &text) {
    // Text that already parses as UTF-8 is returned as it is, whatever the locale's code set.
    if (is_utf8(text)) return text;
#if defined(_WIN32)
    // Measured first with MB_ERR_INVALID_CHARS, so text invalid in the ANSI code page comes back
    // unchanged.
    const int wn = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0);
    if (wn <= 0) return text;
    std::wstring wide(static_cast<size_t>(wn), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &wide[0], wn);
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wn, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wn, &out[0], n, nullptr, nullptr);
    return out;
#else
    const char *codeset = nl_langinfo(CODESET);
    // UTF-8 and ASCII (glibc's name ANSI_X3.4-1968) locales need no conversion, so non-UTF-8 text
    // there is returned as given.
    if (!codeset || std::string(codeset) == "UTF-8" || std::string(codeset) == "ANSI_X3.4-1968") return text;
    iconv_t cd = iconv_open("UTF-8", codeset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return text;
    // Room for four UTF-8 bytes per input byte, the most one character takes.
    std::string out(text.size() * 4, '\0');
    char *ip = const_cast<char *>(text.data()), *op = &out[0];
    size_t il = text.size(), ol = out.size();
    // An error or unconverted input makes the caller's text come back unchanged.
    const bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && il == 0;
    iconv_close(cd);
    if (!ok) return text;
    out.resize(out.size() - ol);
    return out;
#endif
}

// Works byte by byte: only A–Z change, so UTF-8 sequences pass untouched. pack compares file names
// that differ only in case with it.
std::string ascii_folded(const std::string &text) {
    std::string out = text;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

} // namespace spihost
