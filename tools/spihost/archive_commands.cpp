// list and extract: the entries of a bind archive, through the archive plug-in's exports.

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/bind_table.h"
#include "frame/spi_abi.h"
#include "tools/host/plugin_library.h"
#include "tools/spihost/commands.h"
#include "tools/spihost/picture_files.h"
#include "tools/spihost/system.h"

namespace spihost {

namespace {

// Help text for 'list', handed to read_command_words together with the command word; the columns
// and %HH escapes it describes are the ones run_list and shown print below.
const char kListHelp[] =
    "usage: spihost list [--json] [--name-encoding cp932|raw] [--] ARCHIVE\n"
    "\n"
    "Lists the entries of a bind archive, named by its table (bind*.tbl; the .dat file\n"
    "must be beside it): a header, one line per entry with its size in bytes, its\n"
    "position (where its record starts in the table) and its name, and a totals line.\n"
    "Names are code page 932 text shown as UTF-8; a byte that is not a character of its\n"
    "own (a control byte, a byte that is not code page 932) is shown as %HH, and\n"
    "'extract' takes the name back in that form.\n"
    "\n"
    "  --json   one JSON array of {\"name\", \"stored\", \"size\", \"position\"} objects:\n"
    "           the name as shown, and the stored name bytes in hexadecimal\n"
    "  --name-encoding raw   names as the bytes stored, without decoding\n";

// Help text for 'extract', handed to read_command_words; run_extract carries out what it promises:
// the NAME_2 numbering, files kept with -k, the archive's own files left alone, and exit status 1
// after entries filled with zeros.
const char kExtractHelp[] =
    "usage: spihost extract [OPTIONS] [--] ARCHIVE [NAME | PATTERN | @POSITION]...\n"
    "\n"
    "Extracts every entry of a bind archive, or the selected ones, into DIR (default: the\n"
    "current folder; created if missing). A NAME is matched exactly as typed (UTF-8 or\n"
    "your locale's encoding, the %HH escapes of 'list', or the stored bytes), and without\n"
    "regard to case only when no entry has the exact name; every entry that matches is\n"
    "extracted. A PATTERN holds * ? or [...]. @POSITION names the entry whose record\n"
    "starts at that position of the table (as 'list' shows it).\n"
    "\n"
    "Files are written under their names as UTF-8 text; characters the file system cannot\n"
    "hold there are written as %HH. A file already there is replaced (a link is replaced,\n"
    "never written through). Entries that would land on one name all arrive: later ones\n"
    "get NAME_2 and so on, with a warning. The archive's own files are never written over.\n"
    "\n"
    "  -C DIR                 the folder to extract into\n"
    "  --convert              entries that a picture plug-in takes are decoded and written\n"
    "                         as PNG (NAME.b16 becomes NAME.png); the rest as they are\n"
    "  -k, --keep-old-files   keep files that are already there, and count them\n"
    "  -O, --to-stdout        write the selected entries' bytes to standard output\n"
    "  -x PATTERN             leave out the entries that match (exact case)\n"
    "  -T FILE                read names or patterns from FILE, one a line ('-': stdin)\n"
    "  -v                     name each file as it is written\n"
    "  -q                     no progress bar and no summary\n"
    "  --name-encoding raw    names as the bytes stored, without decoding\n"
    "\n"
    "A write error (disk full, permission) stops at once, removing what that entry left.\n"
    "Entries that reach past the end of the data file are extracted with zeros for the\n"
    "missing bytes and reported; the exit status is then 1.\n";

// The entries of an archive as GetArchiveInfo hands them over, read in place.
struct Listing {
    // Owns the block GetArchiveInfo returned; entries points into its bytes, so entries stays
    // valid only while this block is held.
    std::unique_ptr<host::BlockView> block;
    const spi_entry_info *entries = nullptr;
    // The number of records before the end marker, which read_listing sets; this is not the
    // block's full room.
    size_t count = 0;

    // Reads the name bytes up to the first NUL but never past the field, so a name that fills the
    // whole field without a NUL ends at the field's size.
    std::string stored(size_t i) const {
        const char *name = entries[i].file_name;
        return std::string(name, strnlen(name, sizeof entries[i].file_name));
    }
};

// Asks the archive plug-in for the entry list of the table (the path is passed in the form
// plugin_path gives) and views the returned block in place; false after a message.
bool read_listing(const host::Plugin &plugin, const std::string &archive, Listing *listing) {
    HLOCAL list = nullptr;
    const spi_result r =
        plugin.get<spi_GetArchiveInfo>("GetArchiveInfo")(plugin_path(archive).c_str(), 0, 0, &list);
    if (r != SPI_OK) {
        uint64_t size = 0;
        // SPI_NOT_SUPPORTED on a table of 4 GiB or more (size >> 32 is non-zero, e.g.
        // 4,294,967,296 >> 32 = 1) is explained by the size; any other failure gets the result's
        // meaning.
        if (r == SPI_NOT_SUPPORTED && file_size(archive, &size) && size >> 32)
            say(archive + ": cannot list: the table is " + with_commas(size) +
                " bytes; the archive plug-in reads tables under 4 GiB");
        else
            say(archive + ": cannot list: " + host::result_meaning(r));
        return false;
    }
    listing->block.reset(new host::BlockView(list));
    // Only whole records count: a block of 3.5 records' bytes gives room 3, and the scan below
    // never reads past it.
    const size_t room = listing->block->size() / sizeof(spi_entry_info);
    listing->entries = reinterpret_cast<const spi_entry_info *>(listing->block->data());
    // Counts records up to the first one whose method starts with a zero byte, the list's end
    // marker; room bounds the scan when no such record is present.
    size_t n = 0;
    while (n < room && listing->entries[n].method[0] != 0) ++n;
    listing->count = n;
    return true;
}

// A name as text for a line of a listing or a message: control bytes escaped even in raw.
std::string shown(const std::string &stored, NameEncoding enc) {
    // Other encodings return stored_to_display's text unchanged; only raw gets this extra pass, so
    // a control byte (below 0x20, or 0x7F) cannot break a listing line.
    std::string text = stored_to_display(stored, enc);
    if (enc != NameEncoding::raw) return text;
    std::string out;
    for (const char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        out += (b < 0x20 || b == 0x7F) ? escape_byte(b) : std::string(1, c);
    }
    return out;
}

void print_json_string(const std::string &s) {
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
    std::fputs(out.c_str(), stdout);
}

// Two lowercase digits per byte, high nibble first: 0x8A gives "8a"; an empty string gives an
// empty string.
std::string hex_of(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

// What reading the table itself tells: the bytes after the last whole record, and
// each entry's data offset (from the project's own record decoder).
struct TableFacts {
    // The whole table file, used by run_extract to decode each entry's data offset.
    std::vector<uint8_t> table;
    // Meaningful only when data_found is true; otherwise it stays 0.
    uint64_t data_size = 0;
    std::string data_name; // the data file's name, as found
    // Left empty when no data file is found; run_extract skips an empty path when it collects the
    // files to protect.
    std::string data_path;
    bool data_found = false;
};

// Reads the table and looks up its data file. Only an unreadable table returns false; a table with
// no data path, or whose data file is absent, returns true with data_found left false.
bool read_table_facts(const std::string &archive, TableFacts *facts) {
    std::string reason;
    if (!read_file(archive, &facts->table, &reason)) {
        say("cannot read " + archive + ": " + reason);
        return false;
    }
    char data[MAX_PATH];
    if (!data_path_for(plugin_path(archive).c_str(), data)) return true;
    WIN32_FIND_DATAA found;
    std::memset(&found, 0, sizeof found);
    const HANDLE h = FindFirstFileA(data, &found);
    if (h == INVALID_HANDLE_VALUE) return true;
    FindClose(h);
    facts->data_found = true;
    // Joins the two 32-bit halves: high 1 and low 16 give 4,294,967,312 bytes.
    facts->data_size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    // The name as the folder holds it (a disc copy may spell it in upper case).
    const size_t cut = archive.find_last_of(path_separator() == '\\' ? "/\\" : "/");
    // The folder keeps its trailing separator, so a name can be appended directly; it is empty for
    // a bare file name.
    const std::string folder = cut == std::string::npos ? std::string() : archive.substr(0, cut + 1);
#if defined(_WIN32)
    char shown_name[MAX_PATH];
    // The UTF-8 archive path is passed here, not plugin_path's form, so data_path and the name cut
    // from it at the table's folder length read as UTF-8 text.
    data_path_for(archive.c_str(), shown_name); // the UTF-8 spelling, for messages and identity
    facts->data_path = shown_name;
    facts->data_name = facts->data_path.substr(cut == std::string::npos ? 0 : cut + 1);
#else
    // FindFirstFileA reports the name as the folder stores it, and it is joined to the table's
    // folder.
    facts->data_name = found.cFileName;
    facts->data_path = folder + facts->data_name;
#endif
    return true;
}

// Reports what of the table lies beyond its last whole record; true when something does.
bool report_table_tail(const std::string &archive, uint64_t table_size) {
    // The bytes left after the last whole record: a table of ten records plus three bytes gives 3.
    const size_t extra = static_cast<size_t>(table_size % kTableRecordSize);
    if (extra == 0) return false;
    say(archive + ": its last " + count_of(extra, "byte is", "bytes are") + " not a whole " +
        std::to_string(kTableRecordSize) + "-byte record and are left out");
    return true;
}

// Loads the plug-ins, picks the one that takes the archive and lists its entries; false
// after a message.
bool open_archive(const Options &options, const std::string &archive, PluginSet *set, const host::Plugin **plugin,
                  Listing *listing) {
    // plugin_for chooses from set, which the caller keeps; each failure has already given its
    // message.
    if (!load_plugins(options, set)) return false;
    *plugin = plugin_for(*set, archive, "GetArchiveInfo", "an archive");
    return *plugin && read_listing(**plugin, archive, listing);
}

int list_usage(const std::string &message) { return usage_error("list: " + message); }

} // namespace

// Parses the words, opens the archive, prints the listing (JSON or columns), and then reports any
// partial record at the end of the table.
int run_list(Options options, const std::vector<std::string> &all) {
    bool json = false;
    std::vector<std::string> inputs;
    // The callback returns 1 when it used the word and 0 to leave it to read_command_words; the
    // comma expression sets json and yields 1.
    const int read = read_command_words(all, "list", kListHelp, &options, &inputs,
                                        [&](const std::string &w, Words *) { return w == "--json" ? (json = true, 1) : 0; });
    // Any value other than kReadOn is returned as the command's result without going further.
    if (read != kReadOn) return read;
    if (inputs.size() != 1) return list_usage("takes one archive");
    const std::string &archive = inputs[0];
    PluginSet set;
    const host::Plugin *plugin = nullptr;
    Listing listing;
    if (!open_archive(options, archive, &set, &plugin, &listing)) return kExitFailed;

    if (json) {
        std::fputs("[", stdout);
        for (size_t i = 0; i < listing.count; ++i) {
            const spi_entry_info &e = listing.entries[i];
            const std::string stored = listing.stored(i);
            // Puts the first object on a new line and each later one after a comma, so the array
            // holds no trailing comma.
            std::fputs(i ? ",\n  {\"name\": " : "\n  {\"name\": ", stdout);
            // The name is passed through stored_to_display without shown's raw pass;
            // print_json_string escapes any control bytes itself.
            print_json_string(stored_to_display(stored, options.names));
            std::printf(", \"stored\": \"%s\", \"size\": %u, \"position\": %u}", hex_of(stored).c_str(),
                        static_cast<unsigned>(e.size), static_cast<unsigned>(e.position));
        }
        // With no entries the output is exactly "[]".
        std::fputs(listing.count ? "\n]\n" : "]\n", stdout);
    } else {
        // The sum is kept in 64 bits: two entries of 3,000,000,000 bytes total 6,000,000,000,
        // which a 32-bit sum would wrap.
        uint64_t total = 0;
        std::printf("%10s %10s  %s\n", "size", "position", "name");
        for (size_t i = 0; i < listing.count; ++i) {
            const spi_entry_info &e = listing.entries[i];
            total += e.size;
            std::printf("%10u %10u  %s\n", static_cast<unsigned>(e.size), static_cast<unsigned>(e.position),
                        shown(listing.stored(i), options.names).c_str());
        }
        // The totals line puts the byte total under "size", leaves "position" blank, and puts the
        // entry count under "name".
        std::printf("%10llu %10s  %s\n", static_cast<unsigned long long>(total), "",
                    count_of(listing.count, "entry", "entries").c_str());
    }
    // Flushed first, so the listing is out before report_table_tail's message.
    std::fflush(stdout);
    uint64_t table_size = 0;
    // A partial record gives exit status failed even though the listing was printed; if the size
    // cannot be read, nothing is reported.
    if (file_size(archive, &table_size) && report_table_tail(archive, table_size)) return kExitFailed;
    return kExitOk;
}

// ---------------------------------------------------------------------------------------
// extract

namespace {

// Which entries the words select, in table order. False after a message for every word
// that selects nothing.
class Selection {
public:
    // Works out each entry's display name once, and starts with nothing chosen.
    Selection(const Listing &listing, NameEncoding enc) : listing_(listing), enc_(enc) {
        display_.reserve(listing.count);
        for (size_t i = 0; i < listing.count; ++i) display_.push_back(stored_to_display(listing.stored(i), enc));
        chosen_.assign(listing.count, false);
    }
    const std::string &display(size_t i) const { return display_[i]; }

    // `typed` is the word as given; `text` the same as UTF-8.
    bool select(const std::string &typed, const std::string &text) {
        // Folding is allowed here, so a word matches without regard to case only when nothing
        // matches it exactly.
        std::vector<size_t> hits = find(typed, text, true);
        if (hits.empty()) {
            say(text + ": no entry of that name in the bind table");
            return false;
        }
        for (const size_t i : hits) chosen_[i] = true;
        return true;
    }
    void exclude(const std::string &typed, const std::string &text) {
        // No folding and no message: an exclusion is exact-case, and one that matches nothing is
        // ignored.
        for (const size_t i : find(typed, text, false)) excluded_.insert(i);
    }
    void select_all() { chosen_.assign(listing_.count, true); }
    // Table order, with excluded entries dropped even when they were selected, so an exclusion
    // always wins.
    std::vector<size_t> chosen() {
        std::vector<size_t> out;
        for (size_t i = 0; i < listing_.count; ++i)
            if (chosen_[i] && !excluded_.count(i)) out.push_back(i);
        return out;
    }

private:
    // Tries three forms in turn: @POSITION, a wildcard pattern, and then an exact name.
    std::vector<size_t> find(const std::string &typed, const std::string &text, bool fold_when_none) {
        std::vector<size_t> hits;
        // Needs '@' and at least one digit, with nothing else: "@40" looks up position 40, while
        // "@" or "@4a" is matched as a name. Every entry at that position is returned.
        if (text.size() > 1 && text[0] == '@' && text.find_first_not_of("0123456789", 1) == std::string::npos) {
            // A number too large for unsigned long comes back as ULONG_MAX.
            const unsigned long position = std::strtoul(text.c_str() + 1, nullptr, 10);
            for (size_t i = 0; i < listing_.count; ++i)
                if (listing_.entries[i].position == position) hits.push_back(i);
            return hits;
        }
        if (has_wildcards(text)) {
            // A case-exact pass comes first; the folded pass runs only when folding is allowed and
            // the first pass found nothing.
            for (const bool fold : {false, true}) {
                if (fold && !fold_when_none) break;
                for (size_t i = 0; i < listing_.count; ++i)
                    if (wildcard_match(text, display_[i], fold)) hits.push_back(i);
                if (!hits.empty()) break;
            }
            return hits;
        }
        // The exact name: as text, or as the stored bytes typed directly.
        std::string from_text;
        // display_to_stored fails when the text has no stored form; then only the word's own bytes
        // are compared.
        const bool has_text = display_to_stored(text, enc_, &from_text);
        for (size_t i = 0; i < listing_.count; ++i) {
            const std::string stored = listing_.stored(i);
            if ((has_text && stored == from_text) || stored == typed) hits.push_back(i);
        }
        // Either exact hits or a caller that forbids folding ends the search here.
        if (!hits.empty() || !fold_when_none) return hits;
        // Folded comparison on display text: "readme.txt" finds "README.TXT" only when no entry
        // has the exact name.
        const std::string want = ascii_folded(has_text ? stored_to_display(from_text, enc_) : text);
        for (size_t i = 0; i < listing_.count; ++i)
            if (ascii_folded(display_[i]) == want) hits.push_back(i);
        return hits;
    }

    // A reference, so the Selection must not outlive the Listing it was built from.
    const Listing &listing_;
    NameEncoding enc_;
    std::vector<std::string> display_;
    std::vector<bool> chosen_;
    // Indices removed by chosen(), whether or not they were selected.
    std::set<size_t> excluded_;
};


// The leaf under which a name is written: characters the file system cannot hold in
// their place become %HH escapes, so the file lands in the folder under a name that
// 'extract' takes back.
std::string file_system_leaf(const std::string &name) {
#if defined(_WIN32)
    // The characters Windows does not allow in a file name; elsewhere only '/' is not allowed.
    const char *forbidden = "/\\:*?\"<>|";
#else
    const char *forbidden = "/";
#endif
    std::string leaf;
    for (const char c : name) {
        const unsigned char b = static_cast<unsigned char>(c);
        // strchr also finds the string's terminator when c is '\0', so that case is excluded here;
        // NUL and every other byte below 0x20 are escaped by the b < 0x20 test.
        leaf += (std::strchr(forbidden, c) && c != '\0') || b < 0x20 ? escape_byte(b) : std::string(1, c);
    }
    // "." and ".." would name the folder itself or its parent, so each dot is written as its
    // escape.
    if (leaf == "." || leaf == "..") {
        std::string dots;
        for (size_t i = 0; i < leaf.size(); ++i) dots += escape_byte('.');
        return dots;
    }
#if defined(_WIN32)
    // Windows drops trailing dots and spaces, and gives some names to devices.
    size_t keep = leaf.size();
    while (keep > 0 && (leaf[keep - 1] == '.' || leaf[keep - 1] == ' ')) --keep;
    // The trailing dots and spaces are escaped rather than dropped, so "name. " keeps both
    // characters as %HH.
    std::string tail;
    for (size_t i = keep; i < leaf.size(); ++i) tail += escape_byte(static_cast<unsigned char>(leaf[i]));
    leaf = leaf.substr(0, keep) + tail;
    // A leaf that names a device has its first character escaped, so it no longer equals that
    // device name.
    if (is_windows_device_name_utf8(leaf.c_str())) leaf = escape_byte(static_cast<unsigned char>(leaf[0])) + leaf.substr(1);
#endif
    return leaf;
}

// Puts _n before the last dot: "a.b16" becomes "a_2.b16" and "a.tar.gz" becomes "a.tar_2.gz". A
// name with no dot, or whose only dot leads, gets the suffix at the end: ".cfg" becomes ".cfg_2".
std::string numbered(const std::string &leaf, unsigned n) {
    const size_t dot = leaf.rfind('.');
    const std::string suffix = "_" + std::to_string(n);
    if (dot == std::string::npos || dot == 0) return leaf + suffix;
    return leaf.substr(0, dot) + suffix + leaf.substr(dot);
}

// Drops the last extension: "pic.b16" gives "pic"; ".cfg" and "readme" come back unchanged.
std::string stem_of(const std::string &name) {
    const size_t dot = name.rfind('.');
    return (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
}

// Hands out output names: the wanted one when no earlier entry took it (as the file
// system compares names), else the first free NAME_2, NAME_3, ...
class NameBook {
public:
    explicit NameBook(bool ignores_case) : ignores_case_(ignores_case) {}
    // On a case-ignoring folder names are compared by case_key, so "A.TXT" and "a.txt" collide.
    std::string key(const std::string &leaf) const { return ignores_case_ ? case_key(leaf) : leaf; }
    // True only when the name was free; the name is taken either way.
    bool take(const std::string &leaf) { return taken_.insert(key(leaf)).second; }
    // Tries NAME_2, NAME_3 and so on, and takes and returns the first one that is free.
    std::string take_distinct(const std::string &leaf) {
        for (unsigned n = 2;; ++n) {
            const std::string candidate = numbered(leaf, n);
            if (take(candidate)) return candidate;
        }
    }

private:
    bool ignores_case_;
    std::set<std::string> taken_;
};

struct Planned {
    size_t index;
    std::string leaf;         // written as it is
    std::string picture_leaf; // --convert: the PNG's name, when a picture plug-in takes it
    // The picture plug-in for --convert; null means the entry is written as it is.
    const host::Plugin *picture = nullptr;
};

int extract_usage(const std::string &message) { return usage_error("extract: " + message); }

// Words of a -T file, one a line.
bool read_name_file(const std::string &path, std::vector<std::string> *names) {
    // Reads FILE, or standard input for "-", and adds each non-empty line, without a trailing CR,
    // to names.
    std::vector<uint8_t> bytes;
    std::string reason;
    if (path == "-") {
        int c;
        while ((c = std::getchar()) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    } else if (!read_file(path, &bytes, &reason)) {
        say("cannot read " + path + ": " + reason);
        return false;
    }
    std::string line;
    // The loop runs one step past the end so a last line without a newline is still added.
    for (size_t i = 0; i <= bytes.size(); ++i) {
        if (i == bytes.size() || bytes[i] == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) names->push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(bytes[i]);
        }
    }
    return true;
}

} // namespace

// Parses the options, opens the archive and its table, selects entries, and settles every output
// name before writing. It then fetches each entry through GetFile, converts it to PNG if asked,
// and writes it; any problem sets failed and the exit status.
int run_extract(Options options, const std::vector<std::string> &all) {
    std::string folder = ".";
    bool convert = false, keep_old = false, to_stdout = false;
    std::vector<std::string> inputs, excludes, name_files;
    // The callback returns -1 when an option's value is missing, 1 when it used the word, and 0 to
    // leave the word to read_command_words.
    const int read = read_command_words(all, "extract", kExtractHelp, &options, &inputs, [&](const std::string &w, Words *words) {
        std::string value;
        if (w == "-C" || w == "-x" || w == "-T") {
            if (!words->value("extract: " + w, &value)) return -1;
            if (w == "-C") folder = value;
            if (w == "-x") excludes.push_back(value);
            if (w == "-T") name_files.push_back(value);
        } else if (w == "--convert") {
            convert = true;
        } else if (w == "-k" || w == "--keep-old-files") {
            keep_old = true;
        } else if (w == "-O" || w == "--to-stdout") {
            to_stdout = true;
        } else {
            return 0;
        }
        return 1;
    });
    if (read != kReadOn) return read;
    if (inputs.empty()) return extract_usage("needs an archive");
    if (to_stdout && convert) return extract_usage("-O writes the entries as they are; it does not take --convert");
    const std::string archive = inputs[0];
    // The words after the archive select entries; the lines of each -T file are appended after
    // them.
    std::vector<std::string> selectors(inputs.begin() + 1, inputs.end());
    for (const std::string &file : name_files)
        if (!read_name_file(file, &selectors)) return kExitFailed;

    PluginSet set;
    const host::Plugin *plugin = nullptr;
    Listing listing;
    if (!open_archive(options, archive, &set, &plugin, &listing)) return kExitFailed;
    TableFacts facts;
    if (!read_table_facts(archive, &facts)) return kExitFailed;

    // A partial record only marks the run as failed; extraction goes on.
    bool failed = report_table_tail(archive, facts.table.size());
    Selection selection(listing, options.names);
    // A word that is not UTF-8 is read in the locale's encoding; the word as typed is also passed
    // so it can match stored bytes directly.
    auto as_text = [](const std::string &typed) { return is_utf8(typed) ? typed : locale_to_utf8(typed); };
    // With no words and no -T lines at all, every entry is selected; exclusions still apply.
    if (selectors.empty()) selection.select_all();
    for (const std::string &s : selectors)
        if (!selection.select(s, as_text(s))) failed = true;
    for (const std::string &x : excludes) selection.exclude(x, as_text(x));
    const std::vector<size_t> chosen = selection.chosen();

    std::string reason;
    // The folder is created only when something will be written into it.
    if (!to_stdout && !chosen.empty() && !make_folders(folder, &reason)) {
        say("cannot create the folder " + folder + ": " + reason);
        return kExitFailed;
    }

    // Output names, decided before anything is written: the first entry of a name keeps
    // it, later ones get a distinct name.
    std::vector<Planned> plan;
    plan.reserve(chosen.size());
    // Output to standard output needs no case folding, since no files are created.
    NameBook book(!to_stdout && folder_ignores_case(folder));
    std::vector<size_t> later;
    for (const size_t i : chosen) {
        Planned p{i, file_system_leaf(selection.display(i)), std::string(), nullptr};
        // A name that yields an empty leaf is written as "@" followed by its position.
        if (p.leaf.empty()) p.leaf = "@" + std::to_string(listing.entries[i].position);
        if (convert) {
            static const std::vector<uint8_t> nothing;
            // No entry has been read yet, so the plug-in is picked from the stored name with an
            // empty byte vector.
            p.picture = set.pick_for_memory(listing.stored(i), nothing, "GetPicture");
            if (p.picture) p.picture_leaf = stem_of(p.leaf) + ".png";
        }
        const std::string &wanted = p.picture ? p.picture_leaf : p.leaf;
        // Every entry books its own name before any renaming. For "a.txt", "a.txt", "a_2.txt" the
        // third keeps a_2.txt and the second becomes a_3.txt.
        if (!book.take(wanted)) later.push_back(plan.size());
        plan.push_back(p);
    }
    for (const size_t k : later) {
        Planned &p = plan[k];
        std::string &leaf = p.picture ? p.picture_leaf : p.leaf;
        const std::string distinct = book.take_distinct(leaf);
        say("warning: " + selection.display(p.index) + " (@" + std::to_string(listing.entries[p.index].position) +
            ") is written as " + distinct + ": an earlier entry is written as " + leaf);
        leaf = distinct;
    }

    // The table and data file as file identities, handed to write_file so that neither is written
    // over.
    std::vector<FileId> protect;
    for (const std::string &own : {archive, facts.data_path}) {
        FileId id;
        if (!own.empty() && file_id(own, true, &id)) protect.push_back(id);
    }

    auto get_file = plugin->get<spi_GetFile>("GetFile");
    // The table's file name alone, cut at either kind of separator, for the summary.
    const std::string table_name = archive.substr(archive.find_last_of("/\\") == std::string::npos
                                                      ? 0
                                                      : archive.find_last_of("/\\") + 1);
    const std::string ansi_archive = plugin_path(archive);
    size_t written = 0, pictures = 0, kept = 0;
    bool stopped = false;
    // The progress bar is hidden with -q, and also with -O so that standard output holds only
    // entry bytes.
    Progress progress(plan.size(), options.quiet || to_stdout);
    for (size_t k = 0; k < plan.size() && !stopped; ++k) {
        Planned &p = plan[k];
        const spi_entry_info &e = listing.entries[p.index];
        const std::string &name = selection.display(p.index);
        progress.step(k, name);

        // The data offset, from the table as the project's format code reads it.
        if (e.position + kTableRecordSize <= facts.table.size()) {
            spi_entry_info scratch;
            const uint64_t offset = decode_record(&facts.table[e.position], e.position, &scratch);
            const uint64_t end = offset + scratch.size;
            // Bytes past the data file's end, capped at the entry's size. Offset 900, size 200 and
            // data of 1000 give 100; offset 1200, size 50 give min(50, 250) = 50.
            const uint64_t missing =
                end > facts.data_size ? std::min<uint64_t>(scratch.size, end - facts.data_size) : 0;
            // Without a data file data_size is 0, so nothing is reported then.
            if (facts.data_found && missing > 0) {
                say(name + ": " + with_commas(missing) + " of " + with_commas(scratch.size) + " bytes lie past the end of " +
                    facts.data_name + "; the rest is zeros");
                failed = true;
            }
        }

        HLOCAL block = nullptr;
        // The entry is fetched by its table position into a memory block that the plug-in returns
        // through block.
        const spi_result r = get_file(ansi_archive.c_str(), static_cast<spi_offset>(e.position),
                                      reinterpret_cast<char *>(&block), SPI_FLAG_MEMORY_OUTPUT, nullptr, 0);
        // A failed fetch skips only this entry; the rest are still tried.
        if (r != SPI_OK) {
            say("skipped " + name + ": " + host::result_meaning(r));
            failed = true;
            continue;
        }
        host::BlockView bytes(block);
        const size_t size = std::min<size_t>(e.size, bytes.size()); // an empty entry comes as one zero byte

        if (to_stdout) {
            // A short write to standard output stops the whole run.
            if (std::fwrite(bytes.data(), 1, size, stdout) != size) {
                say("cannot write to standard output: " + last_error_text());
                failed = stopped = true;
            }
            ++written;
            continue;
        }

        // Writes `data` as `leaf`; false when the run must stop.
        auto put = [&](const std::string &leaf, const void *data, size_t n, bool *done) {
            const std::string path = join_path(folder, leaf);
            std::string why;
            *done = false;
            switch (write_file(path, data, n, keep_old, protect, &why)) {
            case WriteResult::written:
                *done = true;
                if (options.verbose) say_raw("x " + path + "\n");
                return true;
            case WriteResult::kept:
                ++kept;
                return true;
            case WriteResult::protected_file:
                say("skipped " + name + ": " + path + " is the archive's own file");
                failed = true;
                return true;
            case WriteResult::failed:
                say("cannot write " + path + ": " + why);
                failed = true;
                return false;
            }
            // Reached only for a result that none of the cases above handles.
            return false;
        };

        bool done = false;
        if (p.picture) {
            HLOCAL header = nullptr, pixels = nullptr;
            const spi_result d = p.picture->get<spi_GetPicture>("GetPicture")(
                reinterpret_cast<const char *>(bytes.data()), static_cast<spi_offset>(size), SPI_FLAG_MEMORY_INPUT,
                &header, &pixels, nullptr, 0);
            Bitmap bitmap;
            std::vector<uint8_t> encoded;
            if (d == SPI_OK) {
                const std::vector<uint8_t> header_bytes = host::take_block(header);
                const std::vector<uint8_t> pixel_bytes = host::take_block(pixels);
                // encoded stays empty when the plug-in fails, the blocks do not form a bitmap, or
                // encoding fails; each of these falls through to the raw write.
                if (bitmap_from_blocks(header_bytes, pixel_bytes, &bitmap)) encoded = encode_image(bitmap, ImageFormat::png);
            }
            if (!encoded.empty()) {
                if (!put(p.picture_leaf, encoded.data(), encoded.size(), &done)) break;
                // A kept file counts under kept, not pictures.
                if (done) ++pictures;
                continue;
            }
            // Not decoded: written as it is, under its own name.
            if (!book.take(p.leaf)) p.leaf = book.take_distinct(p.leaf);
            say(name + ": cannot decode: " +
                (d != SPI_OK ? std::string(host::result_meaning(d)) : std::string("no 24-bit bitmap")) +
                "; written as it is as " + p.leaf);
            failed = true;
        }
        if (!put(p.leaf, bytes.data(), size, &done)) break;
        if (done) ++written;
    }
    // The progress line is cleared before the summary is printed.
    progress.clear();
    if (!options.quiet && !to_stdout) {
        std::string summary = table_name + ": " + count_of(written, "entry", "entries") + " written";
        if (convert) summary += ", " + count_of(pictures, "picture", "pictures") + " converted to PNG";
        summary += ", into " + folder;
        if (kept) summary += "; " + count_of(kept, "existing file", "existing files") + " kept";
        std::printf("%s\n", summary.c_str());
    }
    std::fflush(stdout);
    // failed collects every problem met, even when all the files that could be written were
    // written.
    return failed ? kExitFailed : kExitOk;
}

} // namespace spihost
