// spihost pack and replace: building bind archives (a table of 19-byte records and the
// data file beside it) with the archive's own record code.

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/bind_table.h"
#include "archive/bind_writer.h"
#include "frame/file_io.h"
#include "tools/spihost/modding.h"
#include "tools/spihost/modding_files.h"
#include "tools/spihost/names.h"

namespace fs = std::filesystem;

namespace spihost {

namespace {

const char kPackHelp[] =
    "usage: spihost pack DIR -o bindN.tbl [--manifest FILE] [--name-encoding cp932|raw]\n"
    "\n"
    "Builds a bind archive, bindN.tbl and bindN.dat, from the files of DIR: the entries'\n"
    "bytes lie in the data file in table order, without gaps. Without a manifest every\n"
    "file of DIR is packed (folders are left out), in the order of the names' stored\n"
    "bytes, with names encoded in code page 932. Each name must come back unchanged when\n"
    "the archive is read: a base of at most 8 bytes, one dot, an extension of at most 3\n"
    "bytes, no spaces; and no two names alike. A name that does not fit is reported\n"
    "with the rule it breaks and nothing is written. Entries and data offsets must fit\n"
    "32 bits (below 4 GiB).\n"
    "\n"
    "The archive is written to new files beside the target that take its name at the end,\n"
    "so a failed run leaves an earlier archive of that name as it was; an output that is\n"
    "one of the inputs is refused.\n"
    "\n"
    "  -o bindN.tbl      the table to write; the data file is named after it (.dat)\n"
    "  --manifest FILE   the entries from FILE, the output of 'spihost list --json':\n"
    "                    in its order, under its \"stored\" bytes (or its \"name\" when\n"
    "                    it has none), each from the file of DIR that 'extract' wrote\n"
    "                    for it; files of DIR not in it are left out. 'extract' and then\n"
    "                    'pack --manifest' give back an archive without gaps byte for byte\n"
    "  --name-encoding cp932|raw   how file names become stored names (default cp932)\n";

const char kReplaceHelp[] =
    "usage: spihost replace bindN.tbl NAME=FILE... [--name-encoding cp932|raw]\n"
    "\n"
    "Rebuilds a bind archive with the bytes of the named entries replaced by the bytes of\n"
    "the files, and everything else kept: every record's position, order and name, and\n"
    "the other entries' data offsets. A new content that fits the entry's old place\n"
    "(no larger, and shared with no other entry) is written there; otherwise it goes to\n"
    "the end of the data file. NAME is an entry's name as 'spihost list' shows it\n"
    "(matched exactly, or without regard to case when no name matches exactly), or @POS,\n"
    "the position of its record, when several entries share a name.\n"
    "\n"
    "Both files are rewritten to new files that take the archive's names at the end, so\n"
    "a failed run leaves the archive as it was.\n"
    "\n"
    "  --name-encoding cp932|raw   how NAME is turned into stored bytes (default cp932)\n";

// ---------------------------------------------------------------------------------------
// Just enough JSON to read a listing back.

struct Json {
    // Which kind of value this node holds; only the fields that kind uses are filled: text for
    // strings, numbers and the three literals, items for arrays, members for objects.
    enum Kind { null, boolean, number, string, array, object } kind = null;
    // A string is held decoded, with escapes resolved to UTF-8; a number keeps its source
    // characters, unconverted.
    std::string text; // string value, or the number as written
    // The elements of an array, in the order they were written.
    std::vector<Json> items;
    // An object's members in source order; a repeated key is kept as a second member, not merged.
    std::vector<std::pair<std::string, Json>> members;

    // Linear search that answers the first member with this key, so of two members alike the
    // earlier wins; null when the key is absent or the node is not an object.
    const Json *member(const char *key) const {
        for (const auto &m : members)
            if (m.first == key) return &m.second;
        return nullptr;
    }
};

// Recursive-descent parser over a borrowed text: s_ is a reference, so the string given to the
// constructor must outlive every call to parse.
class JsonReader {
public:
    explicit JsonReader(const std::string &text) : s_(text) {}

    // Succeeds only when one value fills the whole text, trailing whitespace aside; anything after
    // it fails too, and the byte reported is where reading stopped.
    bool parse(Json *out, std::string *error) {
        if (!value(out, 0) || (skip(), at_ != s_.size())) {
            *error = "is not valid JSON (at byte " + std::to_string(at_) + ")";
            return false;
        }
        return true;
    }

private:
    // Only JSON's four whitespace characters are skipped.
    void skip() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
    }
    // Skips whitespace first, so callers never skip before looking for punctuation.
    bool take(char c) {
        skip();
        if (at_ < s_.size() && s_[at_] == c) return ++at_, true;
        return false;
    }
    // Reads exactly four hex digits and moves past them; "005C" gives 0x5C, while fewer than four
    // bytes left, or any non-hex digit, gives false.
    bool hex4(unsigned *v) {
        if (at_ + 4 > s_.size()) return false;
        *v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[at_++];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            *v = *v * 16 + static_cast<unsigned>(d);
        }
        return true;
    }
    // Encodes one code point as UTF-8; U+30A2 takes the three-byte branch and becomes E3 82 A2.
    static void utf8(unsigned cp, std::string *out) {
        if (cp < 0x80) {
            *out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            *out += static_cast<char>(0xC0 | (cp >> 6));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *out += static_cast<char>(0xE0 | (cp >> 12));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | (cp >> 18));
            *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // Appends the decoded characters to out, so the caller passes an empty string; a raw control
    // byte, an unknown escape or input ending before the closing quote gives false.
    bool string(std::string *out) {
        if (!take('"')) return false;
        while (at_ < s_.size()) {
            const char c = s_[at_++];
            if (c == '"') return true;
            // JSON forbids unescaped characters below 0x20 inside a string.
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
                utf8(cp, out);
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    // Dispatches on the first character after whitespace; nesting deeper than 32 arrays or objects
    // fails, keeping the recursion bounded.
    bool value(Json *out, int depth) {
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
            // An empty array; without this check the loop below would demand a value before the ].
            if (take(']')) return true;
            do {
                out->items.emplace_back();
                if (!value(&out->items.back(), depth + 1)) return false;
            } while (take(','));
            // After the last comma-separated value the closing bracket must follow, or the whole
            // parse fails.
            return take(']');
        }
        if (c == '{') {
            ++at_;
            out->kind = Json::object;
            if (take('}')) return true;
            do {
                std::pair<std::string, Json> m;
                // A key must be a string followed by a colon; the member is appended only after
                // its value parses.
                if (!string(&m.first) || !take(':') || !value(&m.second, depth + 1)) return false;
                out->members.push_back(std::move(m));
            } while (take(','));
            return take('}');
        }
        // The literals are matched as prefixes at the current position; the text keeps the word,
        // and kind tells null from a boolean.
        for (const char *word : {"true", "false", "null"}) {
            const size_t n = strlen(word);
            if (s_.compare(at_, n, word) == 0) {
                at_ += n;
                out->kind = word[0] == 'n' ? Json::null : Json::boolean;
                out->text = word;
                return true;
            }
        }
        // A number is taken as any run of these characters and kept as text; nothing here converts
        // or checks its form, and the listing's numbers are not read by pack.
        const size_t start = at_;
        while (at_ < s_.size() && strchr("+-0123456789.eE", s_[at_])) ++at_;
        if (at_ == start) return false;
        out->kind = Json::number;
        out->text = s_.substr(start, at_ - start);
        return true;
    }

    const std::string &s_;
    size_t at_ = 0;
};

// "835c" -> the bytes 0x83 0x5C.
bool from_hex(const std::string &text, std::string *bytes) {
    if (text.size() % 2) return false;
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int value = 0;
        for (size_t k = i; k < i + 2; ++k) {
            const char c = text[k];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            value = value * 16 + d;
        }
        *bytes += static_cast<char>(value);
    }
    return true;
}

// ---------------------------------------------------------------------------------------

constexpr uint64_t kLargest32 = 0xFFFFFFFFu;
// One 1 MiB buffer is made per command and shared by every copy_into call.
constexpr size_t kCopyBuffer = 1u << 20;

// One entry to pack: the file it comes from, its size as found when checked, and the offset
// assigned once the order is final.
struct PackEntry {
    std::string shown;  // the name as people read it
    std::string stored; // its bytes in the record
    fs::path file;
    uint64_t size = 0;
    uint32_t offset = 0;
};

// Copies `size` bytes of `from` (from its start) into the output. False with the reason.
bool copy_into(PendingFile *out, const fs::path &from, uint64_t size, std::vector<uint8_t> *buffer, std::string *error) {
    FILE *in = open_for_reading(from);
    if (!in) {
        *error = text_from_path(from) + ": cannot be opened: " + errno_text();
        return false;
    }
    uint64_t left = size;
    bool ok = true;
    while (left && ok) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer->size()));
        const size_t got = fread(buffer->data(), 1, want, in);
        if (got != want) {
            *error = text_from_path(from) + ": " + (ferror(in) ? "cannot be read" : "became shorter while being packed");
            ok = false;
            break;
        }
        ok = out->write(buffer->data(), got, error);
        left -= got;
    }
    if (ok && fgetc(in) != EOF) {
        *error = text_from_path(from) + ": became longer while being packed";
        ok = false;
    }
    fclose(in);
    return ok;
}

// Reports every reason and the outcome; answers the failure status.
int refuse(const std::vector<std::string> &reasons, const std::string &what) {
    for (const std::string &r : reasons) say(r);
    say(what);
    return kExitFailed;
}

} // namespace

// Collects entries from the folder or a manifest, gathers every reason to refuse, and writes
// nothing unless that list stays empty; then the data file is written, then the table, and both
// are committed together.
int run_pack(Options options, const std::vector<std::string> &all) {
    std::string output, manifest;
    std::vector<std::string> inputs;
    // Both -o and --manifest need a value: 1 when one was taken, -1 when Words::value has already
    // printed the usage message, 0 for any other option, which read_command_words reports as
    // unknown.
    const int read = read_command_words(all, "pack", kPackHelp, &options, &inputs, [&](const std::string &w, Words *words) {
        if (w == "-o" || w == "--manifest") return words->value(w, w == "-o" ? &output : &manifest) ? 1 : -1;
        return 0;
    });
    if (read != kReadOn) return read;
    // One encoding serves every name of the run, for the folder's files as for the manifest's
    // names.
    const NameEncoding encoding = options.names;
    if (inputs.size() != 1) return usage_error("pack takes one folder");
    if (output.empty()) return usage_error("pack needs the table to write: -o bindN.tbl");
    fs::path data_path;
    // The data file's path comes from the table's name; a name that yields none is a usage error
    // before any file is looked at.
    if (!data_file_for(output, &data_path))
        return usage_error("pack: " + output + " cannot name a data file (a table's name ends in .tbl)");
    const fs::path table_path = path_from_text(output);
    const fs::path folder = path_from_text(inputs[0]);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return failure(inputs[0] + ": is not a folder");

    std::vector<std::string> reasons;
    std::vector<PackEntry> entries;
    // Validates one entry and appends it, or records why not and drops it; failures accumulate in
    // reasons so the run can list them all. Bytes from a manifest's "stored" are used as given,
    // skipping the encoding.
    auto add = [&](const std::string &shown, const fs::path &file, const std::string *stored) {
        PackEntry e;
        e.shown = shown;
        e.file = file;
        if (stored) {
            e.stored = *stored;
        } else if (!display_to_stored(shown, encoding, &e.stored)) {
            reasons.push_back(shown + ": has a character with no code page 932 form");
            return;
        }
        // The stored bytes must fit a record's name field, whatever way they were obtained.
        const RecordNameFit fit = check_record_name(reinterpret_cast<const uint8_t *>(e.stored.data()), e.stored.size(), nullptr);
        if (fit != RecordNameFit::fits) {
            reasons.push_back(shown + ": cannot be stored in a table record: " + record_name_rule(fit));
            return;
        }
        std::string error;
        // The size is measured now; copy_into later checks the file still has exactly this many
        // bytes.
        if (!regular_file_size(file, &e.size, &error)) {
            reasons.push_back(text_from_path(file) + ": " + error);
            return;
        }
        entries.push_back(std::move(e));
    };

    // The manifest goes here, so it cannot be named as the output.
    std::vector<fs::path> read_too; // inputs besides the entries' files
    if (manifest.empty()) {
        std::vector<std::pair<std::string, fs::path>> found;
        // The folder's order is whatever the file system gives; the sort below fixes it.
        for (const auto &e : fs::directory_iterator(folder, ec)) {
            if (e.is_directory(ec)) {
                say("note: " + text_from_path(e.path()) + " is a folder and is left out");
                continue;
            }
            found.emplace_back(text_from_path(e.path().filename()), e.path());
        }
        if (ec) return failure(inputs[0] + ": cannot be read: " + ec.message());
        // Sorting by stored bytes compares as unsigned bytes, like memcmp: "A.DAT" comes before
        // "B.DAT", and "A" before "A.DAT". Being stable, it keeps two entries with equal bytes in
        // the order found, and the duplicate check then reports both.
        for (const auto &f : found) add(f.first, f.second, nullptr);
        std::stable_sort(entries.begin(), entries.end(),
                         [](const PackEntry &a, const PackEntry &b) { return a.stored < b.stored; });
    } else {
        std::string error;
        std::vector<uint8_t> bytes;
        const fs::path manifest_path = path_from_text(manifest);
        // A manifest larger than 256 MiB is refused rather than read.
        if (!read_whole(manifest_path, 256u << 20, &bytes, &error)) return failure(manifest + ": " + error);
        read_too.push_back(manifest_path);
        Json list;
        if (!JsonReader(std::string(bytes.begin(), bytes.end())).parse(&list, &error)) return failure(manifest + ": " + error);
        if (list.kind != Json::array) return failure(manifest + ": is not a listing (a JSON array of entries)");
        // An entry's file is the one of its listed name, or else the one whose name reads
        // back as the entry's stored bytes: extract writes a name the file system would
        // alter (a final dot, a reserved name, a forbidden character) in escape form.
        std::map<std::string, fs::path> by_stored;
        // Every non-folder file of DIR, used only to count those the manifest leaves out.
        std::vector<fs::path> present;
        for (const auto &e : fs::directory_iterator(folder, ec)) {
            if (e.is_directory(ec)) continue;
            present.push_back(e.path());
            std::string stored;
            // A file whose name has no stored form under the encoding is not indexed; where two
            // files read back as the same bytes, emplace keeps the first.
            if (display_to_stored(text_from_path(e.path().filename()), encoding, &stored))
                by_stored.emplace(stored, e.path());
        }
        std::set<fs::path> listed;
        for (size_t i = 0; i < list.items.size(); ++i) {
            const Json *name = list.items[i].member("name");
            // A malformed item stops the whole run at once, instead of joining reasons.
            if (list.items[i].kind != Json::object || !name || name->kind != Json::string)
                return failure(manifest + ": entry " + std::to_string(i + 1) + " has no \"name\"");
            // The stored bytes, when the listing gives them, are taken as they are.
            const Json *stored = list.items[i].member("stored");
            std::string bytes_of_name;
            // A "stored" member is optional, but when present it must be a hex string.
            if (stored && !(stored->kind == Json::string && from_hex(stored->text, &bytes_of_name)))
                return failure(manifest + ": entry " + std::to_string(i + 1) + " has a \"stored\" that is not hexadecimal");
            // The file named exactly as listed is tried first.
            fs::path file = folder / path_from_text(name->text);
            // The fallback key is the "stored" bytes when given; otherwise display_to_stored
            // overwrites it with the listed name's encoding. The fallback is used only when no
            // file has the listed name.
            std::string key = bytes_of_name;
            if (!fs::exists(file, ec) && (stored || display_to_stored(name->text, encoding, &key))) {
                auto found = by_stored.find(key);
                if (found != by_stored.end()) file = found->second;
            }
            add(name->text, file, stored ? &bytes_of_name : nullptr);
            // Recorded even when add rejected the entry, so a rejected file is not also counted as
            // left out.
            listed.insert(file.filename());
        }
        size_t left_out = 0;
        for (const fs::path &p : present) left_out += !listed.count(p.filename());
        if (left_out)
            say("note: " + count_of(left_out, "file", "files") + " of " + inputs[0] + " not in the manifest " +
                (left_out == 1 ? "is" : "are") + " left out");
    }

    // Stored names are unique: a lookup by name could reach only one of two alike.
    std::map<std::string, const PackEntry *> seen;
    // An entry whose bytes are already here is reported against the first entry that has them.
    for (const PackEntry &e : entries) {
        auto it = seen.emplace(e.stored, &e);
        if (!it.second) reasons.push_back(e.shown + ": is stored as the same name as " + it.first->second->shown);
    }

    // Entries follow each other without gaps; each offset and size must fit 32 bits.
    uint64_t end = 0;
    // Offsets are laid out back to back in table order, summed in 64 bits so the total cannot
    // wrap: sizes 10 and 20 get offsets 0 and 10, and end becomes 30. A too-large entry still
    // advances end, and any reason here keeps the truncated offset from being written.
    for (PackEntry &e : entries) {
        if (e.size > kLargest32)
            reasons.push_back(e.shown + ": is " + with_commas(e.size) + " bytes; an entry holds at most 4 GiB - 1 (" +
                              with_commas(kLargest32) + " bytes)");
        else if (end > kLargest32)
            reasons.push_back(e.shown + ": would start at byte " + with_commas(end) +
                              " of the data file; data offsets must be below 4 GiB (" + with_commas(kLargest32 + 1) + ")");
        e.offset = static_cast<uint32_t>(end);
        end += e.size;
    }

    // Writing the table or data file over one of the entries' files or the manifest would destroy
    // input still to be read, so each such clash is a reason to refuse.
    for (const fs::path &target : {table_path, data_path}) {
        for (const PackEntry &e : entries)
            if (same_file(target, e.file))
                reasons.push_back(text_from_path(target) + ": is one of the inputs (" + text_from_path(e.file) +
                                  "); write the archive elsewhere");
        for (const fs::path &other : read_too)
            if (same_file(target, other))
                reasons.push_back(text_from_path(target) + ": is the manifest; write the archive elsewhere");
    }
    if (!reasons.empty()) return refuse(reasons, "nothing was written");

    std::string error;
    PendingFile data, table;
    std::vector<uint8_t> buffer(kCopyBuffer);
    // The data file is filled first and the table only if that succeeded; every step is skipped
    // once ok is false, leaving the first error in error.
    bool ok = data.create(data_path, &error);
    for (size_t i = 0; ok && i < entries.size(); ++i) ok = copy_into(&data, entries[i].file, entries[i].size, &buffer, &error);
    ok = ok && table.create(table_path, &error);
    // Each record takes the stored name, the offset assigned above and the size checked to fit 32
    // bits.
    for (size_t i = 0; ok && i < entries.size(); ++i) {
        uint8_t record[kTableRecordSize];
        const PackEntry &e = entries[i];
        encode_record(reinterpret_cast<const uint8_t *>(e.stored.data()), e.stored.size(), e.offset,
                      static_cast<uint32_t>(e.size), record);
        ok = table.write(record, sizeof record, &error);
    }
    // Reached with ok only when every write succeeded; the two files are committed in one call.
    ok = ok && commit_both(&data, &table, &error);
    if (!ok) return refuse({error}, "the archive was not written");
    // The summary goes to standard output and is left out under -q.
    if (!options.quiet)
        printf("%s: %s packed, %s bytes in %s\n", output.c_str(), count_of(entries.size(), "entry", "entries").c_str(),
               with_commas(end).c_str(), text_from_path(data_path).c_str());
    return kExitOk;
}

// Keeps every record as it is except the offset and size of the replaced entries, rewriting both
// files in full; it takes no options of its own, so own is null.
int run_replace(Options options, const std::vector<std::string> &all) {
    std::vector<std::string> inputs;
    const int read = read_command_words(all, "replace", kReplaceHelp, &options, &inputs, nullptr);
    if (read != kReadOn) return read;
    const NameEncoding encoding = options.names;
    if (inputs.size() < 2) return usage_error("replace takes a bind table and at least one NAME=FILE");
    // Each argument must have text on both sides of its first '='; the name cannot hold '=', but
    // the file can: "A.DAT=x=y" names the file "x=y".
    for (size_t a = 1; a < inputs.size(); ++a) {
        const size_t eq = inputs[a].find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == inputs[a].size())
            return usage_error("replace: " + inputs[a] + " is not NAME=FILE");
    }
    const std::string &table_name = inputs[0];
    fs::path data_path;
    if (!data_file_for(table_name, &data_path))
        return failure(table_name + ": has no data file path (the table's name must end in .tbl)");
    // The table's path is taken through existing_spelling before it is read and later rewritten.
    const fs::path table_path = existing_spelling(path_from_text(table_name));

    std::string error;
    std::vector<uint8_t> table;
    if (!read_whole(table_path, kLargestTable, &table, &error)) return failure(table_name + ": " + error);
    uint64_t data_size = 0;
    // A missing data file is worded as "is missing"; any other error is shown as given.
    if (!regular_file_size(data_path, &data_size, &error))
        return failure(table_name + ": its data file " + text_from_path(data_path) + " " +
                       (error == "no such file" ? "is missing" : error));

    struct Record {
        std::string name;
        uint32_t offset, size;
    };
    // Bytes beyond the last whole 19-byte record are not read as a record; a 40-byte table gives 2
    // records.
    const size_t count = table.size() / kTableRecordSize;
    std::vector<Record> records(count);
    for (size_t i = 0; i < count; ++i) {
        spi_entry_info entry = {};
        // decode_record answers the data offset and fills in the entry's size and name; the raw
        // table bytes stay in table and are edited in place later.
        records[i].offset = decode_record(&table[i * kTableRecordSize], static_cast<uint32_t>(i * kTableRecordSize), &entry);
        records[i].size = entry.size;
        records[i].name = entry.file_name;
    }

    // One requested replacement, resolved to a record index and measured; offset and in_place are
    // decided in the next pass.
    struct Change {
        std::string argument;
        size_t index;
        fs::path file;
        uint64_t size;
        uint64_t offset;
        bool in_place;
    };
    std::vector<Change> changes;
    std::vector<std::string> reasons;
    // Catches one record chosen twice even through different spellings, such as its name and its @
    // position.
    std::set<size_t> chosen;
    for (size_t a = 1; a < inputs.size(); ++a) {
        const std::string &arg = inputs[a];
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        std::vector<size_t> matches;
        // name is never empty here, since an '=' at the start was refused. @ followed only by
        // digits is a byte position in the table: @38 is record 2.
        if (name[0] == '@' && name.size() > 1 && name.find_first_not_of("0123456789", 1) == std::string::npos) {
            uint64_t position = 0;
            // Digits stop being read once the value passes 32 bits, so a long run of digits cannot
            // overflow it and still fails the check below.
            for (size_t k = 1; k < name.size() && position <= kLargest32; ++k) position = position * 10 + (name[k] - '0');
            if (position % kTableRecordSize || position / kTableRecordSize >= count) {
                reasons.push_back(name + ": no record starts at that position (records start at multiples of 19)");
                continue;
            }
            matches.push_back(static_cast<size_t>(position / kTableRecordSize));
        } else {
            std::string stored;
            if (!display_to_stored(name, encoding, &stored)) {
                reasons.push_back(name + ": has a character with no code page 932 form");
                continue;
            }
            // Exact bytes first; ASCII case is ignored only when no record matches exactly.
            for (size_t i = 0; i < count; ++i)
                if (records[i].name == stored) matches.push_back(i);
            if (matches.empty()) {
                const std::string wanted = ascii_folded(stored);
                for (size_t i = 0; i < count; ++i)
                    if (ascii_folded(records[i].name) == wanted) matches.push_back(i);
            }
        }
        if (matches.empty()) {
            reasons.push_back(name + ": no entry of that name in " + table_name);
            continue;
        }
        // The message lists every position and suggests the first: for "@0, @38" it proposes
        // @0=FILE.
        if (matches.size() > 1) {
            std::string where;
            for (size_t m : matches) where += (where.empty() ? "@" : ", @") + std::to_string(m * kTableRecordSize);
            reasons.push_back(name + ": " + std::to_string(matches.size()) + " entries have this name (" + where +
                              "); name one by its position, e.g. " + where.substr(0, where.find(',')) + "=FILE");
            continue;
        }
        if (!chosen.insert(matches[0]).second) {
            reasons.push_back(name + ": that entry is replaced twice");
            continue;
        }
        Change c;
        c.argument = name;
        c.index = matches[0];
        // The file is the text after the first '='.
        c.file = path_from_text(arg.substr(eq + 1));
        c.offset = 0;
        c.in_place = false;
        if (!regular_file_size(c.file, &c.size, &error)) {
            reasons.push_back(arg.substr(eq + 1) + ": " + error);
            continue;
        }
        changes.push_back(c);
    }

    // New bytes stay in the entry's old place when they fit it and no other entry shares
    // it; the rest go to the end of the data file, in the order given.
    uint64_t end = data_size;
    for (Change &c : changes) {
        const Record &r = records[c.index];
        bool alone = true;
        // The old place is shared when any other non-empty record's byte range overlaps it; record
        // 100..150 against one at 120..130 overlaps, since neither ends before the other starts.
        // Empty records never share.
        for (size_t i = 0; i < count && alone; ++i) {
            if (i == c.index || records[i].size == 0 || r.size == 0) continue;
            alone = uint64_t(records[i].offset) + records[i].size <= r.offset ||
                    uint64_t(r.offset) + r.size <= records[i].offset;
        }
        // Besides fitting and being unshared, the old place must lie wholly inside the data file.
        c.in_place = alone && c.size <= r.size && uint64_t(r.offset) + r.size <= data_size;
        // Too large is reported first; such a change is given no offset.
        if (c.size > kLargest32) {
            reasons.push_back(c.argument + ": its new content is " + with_commas(c.size) +
                              " bytes; an entry holds at most 4 GiB - 1 (" + with_commas(kLargest32) + " bytes)");
        } else if (c.in_place) {
            c.offset = r.offset;
        } else if (end > kLargest32) {
            reasons.push_back(c.argument + ": its new content would start at byte " + with_commas(end) +
                              " of the data file; data offsets must be below 4 GiB (" + with_commas(kLargest32 + 1) + ")");
        } else {
            c.offset = end;
            end += c.size;
        }
    }
    if (!reasons.empty()) return refuse(reasons, "nothing was written");

    // A copy of the data file with the new bytes in it, and a copy of the table with the
    // changed records, each taking its file's name at the end.
    PendingFile data, new_table;
    std::vector<uint8_t> buffer(kCopyBuffer);
    // The new data file starts as a full copy of the old one; each change is then written over it
    // at its offset, and appended ones land at the end in the order their offsets were given.
    bool ok = data.create(data_path, &error) && copy_into(&data, data_path, data_size, &buffer, &error);
    for (size_t i = 0; ok && i < changes.size(); ++i) {
        const Change &c = changes[i];
        // A failed seek sets the error through the comma expression and makes ok false.
        ok = seek_to(data.stream(), c.offset) || (error = "cannot write " + text_from_path(data_path), false);
        ok = ok && copy_into(&data, c.file, c.size, &buffer, &error);
        if (ok) {
            // Only the offset and size fields of the in-memory record change; its name and
            // position stay.
            uint8_t *record = &table[c.index * kTableRecordSize];
            write_be32(record + kRecordDataOffset, static_cast<uint32_t>(c.offset));
            write_be32(record + kRecordSize, static_cast<uint32_t>(c.size));
        }
    }
    // The table is written only after every change reached the data file.
    ok = ok && new_table.create(table_path, &error) && new_table.write(table.data(), table.size(), &error);
    ok = ok && commit_both(&data, &new_table, &error);
    if (!ok) return refuse({error}, "the archive was left as it was");

    // Entries not written in place were all appended, so the two counts add up to the number of
    // changes.
    size_t moved = 0;
    for (const Change &c : changes) moved += !c.in_place;
    if (!options.quiet)
        printf("%s: %s replaced (%zu in place, %zu at the end of %s)\n", table_name.c_str(),
               count_of(changes.size(), "entry", "entries").c_str(), changes.size() - moved, moved,
               text_from_path(data_path).c_str());
    return kExitOk;
}

} // namespace spihost
