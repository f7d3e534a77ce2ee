/*
 * Writes an archive listing as a JSON array of entries and reads such a listing back into
 * ManifestEntry records. write_manifest_entry must be called with index 0, 1, 2 and so on in
 * order, because index 0 opens the array and later ones prepend the comma. write_manifest_end then
 * closes the array using the count written. read_manifest parses the whole text with a small
 * recursive JsonReader into a Json tree. It then takes each object's "name" and, when present, its
 * "stored" bytes from hexadecimal.
 */
#include "tools/spihost/manifest.h"

#include <string.h>

#include <cstdio>

#include "tools/spihost/names.h"

namespace spihost {

namespace {

void print_json_string(FILE *file, const std::string &s) {
    const bool utf8 = is_utf8(s);
    std::string out = "\"";
    for (const char c : s) {
        const unsigned char b = static_cast<unsigned char>(c);
        char hex[8];
        if (b == '"' || b == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20 || b == 0x7F || (b >= 0x80 && !utf8)) {
            std::snprintf(hex, sizeof hex, "\\u%04x", b);
            out += hex;
        } else {
            out += c;
        }
    }
    out += '"';
    std::fputs(out.c_str(), file);
}

// High nibble first, lower-case: the byte 0x5C gives "5c".
std::string hex_of(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Just enough JSON to read a listing back.

struct Json {
    enum Kind { null, boolean, number, string, array, object } kind = null;
    std::string text; // string value, or the number as written
    std::vector<Json> items;
    // Members keep their order of appearance; member() searches them linearly and returns the
    // first match, so a duplicate key's later value is ignored.
    std::vector<std::pair<std::string, Json>> members;

    const Json *member(const char *key) const {
        for (const auto &m : members)
            if (m.first == key) return &m.second;
        return nullptr;
    }
};

class JsonReader {
public:
    explicit JsonReader(const std::string &text) : s_(text) {}

    bool parse(Json *out, std::string *error) {
        // Success needs the value to use the whole text up to trailing whitespace; on failure the
        // error reports the byte offset where reading stopped.
        if (!value(out, 0) || (skip(), at_ != s_.size())) {
            *error = "is not valid JSON (at byte " + std::to_string(at_) + ")";
            return false;
        }
        return true;
    }

private:
    void skip() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
    }
    // Whitespace before the expected character is skipped, so callers never call skip themselves.
    bool take(char c) {
        skip();
        if (at_ < s_.size() && s_[at_] == c) return ++at_, true;
        return false;
    }
    bool hex4(unsigned *v) {
        if (at_ + 4 > s_.size()) return false;
        *v = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = hex_value(s_[at_++]);
            if (d < 0) return false;
            *v = *v * 16 + static_cast<unsigned>(d);
        }
        return true;
    }
    // A raw control byte below 0x20, an unknown escape or a missing closing quote all fail the
    // string.
    bool string(std::string *out) {
        if (!take('"')) return false;
        while (at_ < s_.size()) {
            const char c = s_[at_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (at_ == s_.size()) return false;
            const char e = s_[at_++];
            switch (e) {
            case '"': case '\\': case '/': *out += e; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            case 't': *out += '\t'; break;
            case 'u': {
                unsigned cp = 0;
                if (!hex4(&cp)) return false;
                if (cp >= 0xD800 && cp < 0xDC00) {
                    unsigned low = 0;
                    if (at_ + 2 > s_.size() || s_[at_] != '\\' || s_[at_ + 1] != 'u') return false;
                    at_ += 2;
                    if (!hex4(&low) || low < 0xDC00 || low >= 0xE000) return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp < 0xE000) {
                    return false;
                }
                append_utf8(cp, out);
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    bool value(Json *out, int depth) {
        // Nesting deeper than 32 levels is refused, which bounds the recursion.
        if (depth > 32) return false;
        skip();
        if (at_ == s_.size()) return false;
        const char c = s_[at_];
        if (c == '"') {
            out->kind = Json::string;
            return string(&out->text);
        }
        if (c == '[') {
            ++at_;
            out->kind = Json::array;
            if (take(']')) return true;
            do {
                out->items.emplace_back();
                if (!value(&out->items.back(), depth + 1)) return false;
            } while (take(','));
            // A trailing comma fails, since the comma makes the loop read another value first.
            return take(']');
        }
        if (c == '{') {
            ++at_;
            out->kind = Json::object;
            if (take('}')) return true;
            do {
                std::pair<std::string, Json> m;
                if (!string(&m.first) || !take(':') || !value(&m.second, depth + 1)) return false;
                out->members.push_back(std::move(m));
            } while (take(','));
            return take('}');
        }
        for (const char *word : {"true", "false", "null"}) {
            const size_t n = strlen(word);
            if (s_.compare(at_, n, word) == 0) {
                at_ += n;
                out->kind = word[0] == 'n' ? Json::null : Json::boolean;
                out->text = word;
                return true;
            }
        }
        // A number is any run of sign, digit, point and exponent characters, kept as written and
        // not checked further.
        const size_t start = at_;
        while (at_ < s_.size() && strchr("+-0123456789.eE", s_[at_])) ++at_;
        if (at_ == start) return false;
        out->kind = Json::number;
        out->text = s_.substr(start, at_ - start);
        return true;
    }

    // Only a reference is held, so the text must outlive the reader.
    const std::string &s_;
    size_t at_ = 0;
};

// "835c" -> the bytes 0x83 0x5C.
bool from_hex(const std::string &text, std::string *bytes) {
    // An odd length cannot be whole bytes and is refused; the output is cleared first, so a
    // failure leaves partial bytes.
    if (text.size() % 2) return false;
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int value = 0;
        for (size_t k = i; k < i + 2; ++k) {
            const int d = hex_value(text[k]);
            if (d < 0) return false;
            value = value * 16 + d;
        }
        *bytes += static_cast<char>(value);
    }
    return true;
}

} // namespace

void write_manifest_entry(FILE *out, size_t index, const std::string &name, const std::string &stored, uint32_t size,
                          uint32_t position) {
    std::fputs(index ? ",\n  {\"name\": " : "[\n  {\"name\": ", out);
    print_json_string(out, name);
    std::fprintf(out, ", \"stored\": \"%s\", \"size\": %u, \"position\": %u}", hex_of(stored).c_str(),
                 static_cast<unsigned>(size), static_cast<unsigned>(position));
}

// With no entries no '[' was written, so the empty array is printed whole.
void write_manifest_end(FILE *out, size_t count) { std::fputs(count ? "\n]\n" : "[]\n", out); }

bool read_manifest(const std::string &text, std::vector<ManifestEntry> *entries, std::string *error) {
    Json list;
    if (!JsonReader(text).parse(&list, error)) return false;
    if (list.kind != Json::array) {
        *error = "is not a listing (a JSON array of entries)";
        return false;
    }
    for (size_t i = 0; i < list.items.size(); ++i) {
        const Json *name = list.items[i].member("name");
        // Entry numbers in messages count from 1; items that are not objects fail here too.
        if (list.items[i].kind != Json::object || !name || name->kind != Json::string) {
            *error = "entry " + std::to_string(i + 1) + " has no \"name\"";
            return false;
        }
        ManifestEntry e;
        e.name = name->text;
        // The stored bytes, when the listing gives them, are taken as they are.
        const Json *stored = list.items[i].member("stored");
        // Entries are appended to what the vector already holds, and on a failure the entries read
        // before it stay there; members other than name and stored are ignored.
        e.has_stored = stored != nullptr;
        if (stored && !(stored->kind == Json::string && from_hex(stored->text, &e.stored))) {
            *error = "entry " + std::to_string(i + 1) + " has a \"stored\" that is not hexadecimal";
            return false;
        }
        entries->push_back(std::move(e));
    }
    return true;
}

} // namespace spihost
