// spihost list: the entries of a bind archive, through the archive plug-in's exports.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/spihost/archive_view.h"
#include "tools/spihost/commands.h"
#include "tools/spihost/files.h"
#include "tools/spihost/manifest.h"

namespace spihost {

namespace {

const char kListHelp[] =
    "usage: spihost list [--json] [--name-encoding cp932|raw] [--] ARCHIVE\n"
    "\n"
    "Lists the entries of a bind archive, named by its table (bind*.tbl; the .dat file\n"
    "must be beside it): a header, one line per entry with its size in bytes, its\n"
    "position (where its record starts in the table) and its name, and a totals line.\n"
    "Names are code page 932 text shown as UTF-8; a byte that is not a character of its\n"
    "own (a control byte, a byte that is not code page 932) is shown as %HH, and\n"
    "'extract' takes the name back in that form. Entries that reach past the end of the\n"
    "data file and a partial last record are reported on standard error, as 'extract'\n"
    "and 'verify' report them; the exit status is then 1.\n"
    "\n"
    "  --json   one JSON array of {\"name\", \"stored\", \"size\", \"position\"} objects:\n"
    "           the name as shown, and the stored name bytes in hexadecimal\n"
    "  --name-encoding raw   names as the bytes stored, without decoding\n";

// A name as text for a line of a listing or a message, appended to `out`: control bytes
// escaped even in raw.
void append_shown(const char *stored, size_t size, NameEncoding enc, std::string *out) {
    if (enc != NameEncoding::raw) return append_display(stored, size, enc, out);
    for (size_t i = 0; i < size; ++i) {
        const unsigned char b = static_cast<unsigned char>(stored[i]);
        if (b < 0x20 || b == 0x7F)
            *out += escape_byte(b);
        else
            out->push_back(static_cast<char>(b));
    }
}

std::string shown(const std::string &stored, NameEncoding enc) {
    std::string out;
    append_shown(stored.data(), stored.size(), enc, &out);
    return out;
}

} // namespace

int run_list(Options options, const std::vector<std::string> &all) {
    bool json = false;
    std::vector<std::string> inputs;
    const int read = read_command_words(all, "list", kListHelp, &options, &inputs,
                                        [&](const std::string &w, Words *) { return w == "--json" ? (json = true, 1) : 0; });
    if (read != kReadOn) return read;
    if (inputs.size() != 1) return usage_error("takes one archive");
    const std::string &archive = inputs[0];
    OpenArchive open;
    if (!open_archive(options, archive, &open, ArchiveOnDisk::Keep::past_end)) return kExitFailed;
    const Listing &listing = open.listing;

    // Tables can hold millions of records: each loop finds the list's end as it goes, in
    // the one visit to each entry.
    size_t i = 0;
    if (json) {
        for (; !listing.ends_at(i); ++i) {
            const std::string stored = listing.stored(i);
            write_manifest_entry(stdout, i, stored_to_display(stored, options.names), stored, listing.entries[i].size,
                                 listing.entries[i].position);
        }
        write_manifest_end(stdout, i);
    } else {
        // A name that is its own text (as most are) is printed from the list block; any
        // other is made in one text buffer that serves every line.
        uint64_t total = 0;
        std::string name;
        std::printf("%10s %10s  %s\n", "size", "position", "name");
        for (; !listing.ends_at(i); ++i) {
            const spi_entry_info &e = listing.entries[i];
            total += e.size;
            // The run of bytes that show as themselves ends at the terminator (not one of
            // them) or at the name's room: then it is the whole name.
            const char *text = e.file_name;
            size_t length = plain_run(text, kNameTextSize);
            if (length < kNameTextSize && text[length] != '\0') {
                length = strnlen(e.file_name, kNameTextSize);
                name.clear();
                append_shown(e.file_name, length, options.names, &name);
                text = name.data();
                length = name.size();
            }
            std::printf("%10u %10u  %.*s\n", static_cast<unsigned>(e.size), static_cast<unsigned>(e.position),
                        static_cast<int>(length), text);
        }
        std::printf("%10llu %10s  %s\n", static_cast<unsigned long long>(total), "",
                    count_of(i, "entry", "entries").c_str());
    }
    flush_standard_output();
    // Damage, as extract and verify report it.
    const ArchiveOnDisk &disk = open.disk;
    bool damaged = false;
    for (size_t k = 0; k < disk.past_end_count(); ++k) {
        const TableRecord r = disk.past_end_record(k);
        say(shown(r.stored, options.names) + " (@" + std::to_string(r.position) + "): " + disk.past_end_text(r));
        damaged = true;
    }
    if (disk.trailing_bytes()) {
        say(archive + ": " + disk.trailing_text() + " and are left out");
        damaged = true;
    }
    return damaged ? kExitFailed : kExitOk;
}

} // namespace spihost
