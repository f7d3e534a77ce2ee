// spihost replace: a bind archive rebuilt with some entries' bytes replaced, every record's
// position, order and name kept.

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

} // namespace

int run_replace(Options options, const std::vector<std::string> &all) {
    std::vector<std::string> inputs;
    const int read = read_command_words(all, "replace", kReplaceHelp, &options, &inputs, nullptr);
    if (read != kReadOn) return read;
    const NameEncoding encoding = options.names;
    if (inputs.size() < 2) return usage_error("replace takes a bind table and at least one NAME=FILE");
    for (size_t a = 1; a < inputs.size(); ++a) {
        const size_t eq = inputs[a].find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == inputs[a].size())
            return usage_error("replace: " + inputs[a] + " is not NAME=FILE");
    }
    const std::string &table_name = inputs[0];
    fs::path data_path;
    if (!data_file_for(table_name, &data_path))
        return failure(table_name + ": has no data file path (the table's name must end in .tbl)");
    const fs::path table_path = existing_spelling(path_from_text(table_name));

    std::string error;
    std::vector<uint8_t> table;
    if (!read_whole(table_path, kLargestTable, &table, &error)) return failure(table_name + ": " + error);
    uint64_t data_size = 0;
    if (!regular_file_size(data_path, &data_size, &error))
        return failure(table_name + ": its data file " + text_from_path(data_path) + " " +
                       (error == "no such file" ? "is missing" : error));

    struct Record {
        std::string name;
        uint32_t offset, size;
    };
    const size_t count = table.size() / kTableRecordSize;
    std::vector<Record> records(count);
    for (size_t i = 0; i < count; ++i) {
        spi_entry_info entry = {};
        records[i].offset = decode_record(&table[i * kTableRecordSize], static_cast<uint32_t>(i * kTableRecordSize), &entry);
        records[i].size = entry.size;
        records[i].name = entry.file_name;
    }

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
    std::set<size_t> chosen;
    for (size_t a = 1; a < inputs.size(); ++a) {
        const std::string &arg = inputs[a];
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        std::vector<size_t> matches;
        if (name[0] == '@' && name.size() > 1 && name.find_first_not_of("0123456789", 1) == std::string::npos) {
            uint64_t position = 0;
            for (size_t k = 1; k < name.size() && position <= kLargestFieldValue; ++k) position = position * 10 + (name[k] - '0');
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
        for (size_t i = 0; i < count && alone; ++i) {
            if (i == c.index || records[i].size == 0 || r.size == 0) continue;
            alone = uint64_t(records[i].offset) + records[i].size <= r.offset ||
                    uint64_t(r.offset) + r.size <= records[i].offset;
        }
        c.in_place = alone && c.size <= r.size && uint64_t(r.offset) + r.size <= data_size;
        if (c.size > kLargestFieldValue) {
            reasons.push_back(c.argument + ": its new content is " + with_commas(c.size) +
                              " bytes; an entry holds at most 4 GiB - 1 (" + with_commas(kLargestFieldValue) + " bytes)");
        } else if (c.in_place) {
            c.offset = r.offset;
        } else if (end > kLargestFieldValue) {
            reasons.push_back(c.argument + ": its new content would start at byte " + with_commas(end) +
                              " of the data file; data offsets must be below 4 GiB (" + with_commas(kLargestFieldValue + 1) + ")");
        } else {
            c.offset = end;
            end += c.size;
        }
    }
    if (!reasons.empty()) return refuse(reasons, "nothing was written");

    // A copy of the data file with the new bytes in it, and a copy of the table with the
    // changed records, each taking its file's name at the end.
    OutputFile data, new_table;
    std::vector<uint8_t> buffer(kCopyBufferSize);
    bool ok = data.create(data_path, &error) && copy_into(&data, data_path, data_size, &buffer, &error);
    for (size_t i = 0; ok && i < changes.size(); ++i) {
        const Change &c = changes[i];
        ok = seek_to(data.stream(), c.offset) || (error = "cannot write " + text_from_path(data_path), false);
        ok = ok && copy_into(&data, c.file, c.size, &buffer, &error);
        if (ok) {
            uint8_t *record = &table[c.index * kTableRecordSize];
            write_be32(record + kRecordDataOffset, static_cast<uint32_t>(c.offset));
            write_be32(record + kRecordSize, static_cast<uint32_t>(c.size));
        }
    }
    ok = ok && new_table.create(table_path, &error) && new_table.write(table.data(), table.size(), &error);
    ok = ok && commit_both(&data, &new_table, &error);
    if (!ok) return refuse({error}, "the archive was left as it was");

    size_t moved = 0;
    for (const Change &c : changes) moved += !c.in_place;
    if (!options.quiet)
        printf("%s: %s replaced (%zu in place, %zu at the end of %s)\n", table_name.c_str(),
               count_of(changes.size(), "entry", "entries").c_str(), changes.size() - moved, moved,
               text_from_path(data_path).c_str());
    return kExitOk;
}

} // namespace spihost
