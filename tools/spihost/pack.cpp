// spihost pack: a bind archive (a table of 19-byte records and the data file beside it)
// built from the files of a folder, with the archive's own record code.

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive/bind_table.h"
#include "archive/bind_writer.h"
#include "frame/file_io.h"
#include "tools/spihost/archive_view.h"
#include "tools/spihost/commands.h"
#include "tools/spihost/files.h"
#include "tools/spihost/manifest.h"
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

struct PackEntry {
    std::string shown;  // the name as people read it
    std::string stored; // its bytes in the record
    fs::path file;
    uint64_t size = 0;
    uint32_t offset = 0;
};

} // namespace

int run_pack(Options options, const std::vector<std::string> &all) {
    std::string output, manifest;
    std::vector<std::string> inputs;
    const int read = read_command_words(all, "pack", kPackHelp, &options, &inputs, [&](const std::string &w, Words *words) {
        if (w == "-o" || w == "--manifest") return words->value(w, w == "-o" ? &output : &manifest) ? 1 : -1;
        return 0;
    });
    if (read != kReadOn) return read;
    const NameEncoding encoding = options.names;
    if (inputs.size() != 1) return usage_error("pack takes one folder");
    if (output.empty()) return usage_error("pack needs the table to write: -o bindN.tbl");
    fs::path data_path;
    if (!data_file_for(output, &data_path))
        return usage_error("pack: " + output + " cannot name a data file (a table's name ends in .tbl)");
    const fs::path table_path = path_from_text(output);
    const fs::path folder = path_from_text(inputs[0]);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return failure(inputs[0] + ": is not a folder");

    std::vector<std::string> reasons;
    std::vector<PackEntry> entries;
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
        const RecordNameFit fit = check_record_name(reinterpret_cast<const uint8_t *>(e.stored.data()), e.stored.size(), nullptr);
        if (fit != RecordNameFit::fits) {
            reasons.push_back(shown + ": cannot be stored in a table record: " + record_name_rule(fit));
            return;
        }
        std::string error;
        if (!regular_file_size(file, &e.size, &error)) {
            reasons.push_back(text_from_path(file) + ": " + error);
            return;
        }
        entries.push_back(std::move(e));
    };

    std::vector<fs::path> read_too; // inputs besides the entries' files
    if (manifest.empty()) {
        std::vector<std::pair<std::string, fs::path>> found;
        for (const auto &e : fs::directory_iterator(folder, ec)) {
            if (e.is_directory(ec)) {
                say("note: " + text_from_path(e.path()) + " is a folder and is left out");
                continue;
            }
            found.emplace_back(text_from_path(e.path().filename()), e.path());
        }
        if (ec) return failure(inputs[0] + ": cannot be read: " + ec.message());
        for (const auto &f : found) add(f.first, f.second, nullptr);
        std::stable_sort(entries.begin(), entries.end(),
                         [](const PackEntry &a, const PackEntry &b) { return a.stored < b.stored; });
    } else {
        std::string error;
        std::vector<uint8_t> bytes;
        const fs::path manifest_path = path_from_text(manifest);
        if (!read_whole(manifest_path, 256u << 20, &bytes, &error)) return failure(manifest + ": " + error);
        read_too.push_back(manifest_path);
        std::vector<ManifestEntry> listed_entries;
        if (!read_manifest(std::string(bytes.begin(), bytes.end()), &listed_entries, &error))
            return failure(manifest + ": " + error);
        // An entry's file is the one of its listed name, or else the one whose name reads
        // back as the entry's stored bytes: extract writes a name the file system would
        // alter (a final dot, a reserved name, a forbidden character) in escape form.
        std::map<std::string, fs::path> by_stored;
        std::vector<fs::path> present;
        for (const auto &e : fs::directory_iterator(folder, ec)) {
            if (e.is_directory(ec)) continue;
            present.push_back(e.path());
            std::string stored;
            if (display_to_stored(text_from_path(e.path().filename()), encoding, &stored))
                by_stored.emplace(stored, e.path());
        }
        std::set<fs::path> listed;
        for (const ManifestEntry &m : listed_entries) {
            fs::path file = folder / path_from_text(m.name);
            std::string key = m.stored;
            if (!fs::exists(file, ec) && (m.has_stored || display_to_stored(m.name, encoding, &key))) {
                auto found = by_stored.find(key);
                if (found != by_stored.end()) file = found->second;
            }
            add(m.name, file, m.has_stored ? &m.stored : nullptr);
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
    for (const PackEntry &e : entries) {
        auto it = seen.emplace(e.stored, &e);
        if (!it.second) reasons.push_back(e.shown + ": is stored as the same name as " + it.first->second->shown);
    }

    // Entries follow each other without gaps; each offset and size must fit 32 bits.
    uint64_t end = 0;
    for (PackEntry &e : entries) {
        if (e.size > kLargestFieldValue)
            reasons.push_back(e.shown + ": is " + with_commas(e.size) + " bytes; an entry holds at most 4 GiB - 1 (" +
                              with_commas(kLargestFieldValue) + " bytes)");
        else if (end > kLargestFieldValue)
            reasons.push_back(e.shown + ": would start at byte " + with_commas(end) +
                              " of the data file; data offsets must be below 4 GiB (" + with_commas(kLargestFieldValue + 1) + ")");
        e.offset = static_cast<uint32_t>(end);
        end += e.size;
    }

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
    OutputFile data, table;
    std::vector<uint8_t> buffer(kCopyBufferSize);
    bool ok = data.create(data_path, &error);
    for (size_t i = 0; ok && i < entries.size(); ++i) ok = copy_into(&data, entries[i].file, entries[i].size, &buffer, &error);
    ok = ok && table.create(table_path, &error);
    for (size_t i = 0; ok && i < entries.size(); ++i) {
        uint8_t record[kTableRecordSize];
        const PackEntry &e = entries[i];
        encode_record(reinterpret_cast<const uint8_t *>(e.stored.data()), e.stored.size(), e.offset,
                      static_cast<uint32_t>(e.size), record);
        ok = table.write(record, sizeof record, &error);
    }
    ok = ok && commit_both(&data, &table, &error);
    if (!ok) return refuse({error}, "the archive was not written");
    if (!options.quiet)
        printf("%s: %s packed, %s bytes in %s\n", output.c_str(), count_of(entries.size(), "entry", "entries").c_str(),
               with_commas(end).c_str(), text_from_path(data_path).c_str());
    return kExitOk;
}

} // namespace spihost
