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
    if (inputs.size() < 2) return usage_error("takes a bind table and at least one NAME=FILE");
    for (size_t a = 1; a < inputs.size(); ++a) {
        const size_t eq = inputs[a].find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == inputs[a].size())
            return usage_error(inputs[a] + " is not NAME=FILE");
    }
    const std::string &table_name = inputs[0];
    ArchiveOnDisk disk;
    if (!open_archive_files(table_name, &disk, true)) return kExitFailed;
    const DataFile &data = disk.data();
    std::string error;
    const fs::path table_path = path_from_text(disk.table_path()), data_path = path_from_text(data.path);

    // The archive's own files are its outputs: never also an entry's new content.
    for (size_t a = 1; a < inputs.size(); ++a) {
        const std::string file = inputs[a].substr(inputs[a].find('=') + 1);
        for (const fs::path &own : {table_path, data_path})
            if (same_file(path_from_text(file), own))
                return usage_error(file + ": is " + (own == table_path ? "the archive's table" : "the archive's data file") +
                                   ", which replace rewrites; copy it elsewhere first");
    }

    std::vector<TableRecord> records;
    for (size_t i = 0; i < disk.count(); ++i) records.push_back(disk.record(i));
    const size_t count = records.size();
    const Selection selection = Selection::of(disk, options.names);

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
        std::string why;
        const std::vector<size_t> matches = selection.find(name, is_utf8(name) ? name : locale_to_utf8(name), &why);
        if (matches.empty()) {
            reasons.push_back(name + ": " + why);
            continue;
        }
        if (matches.size() > 1) {
            std::string where;
            for (size_t m : matches) where += (where.empty() ? "@" : ", @") + std::to_string(records[m].position);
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
    uint64_t end = data.size;
    for (Change &c : changes) {
        const TableRecord &r = records[c.index];
        bool alone = true;
        for (size_t i = 0; i < count && alone; ++i) {
            if (i == c.index || records[i].size == 0 || r.size == 0) continue;
            alone = uint64_t(records[i].offset) + records[i].size <= r.offset ||
                    uint64_t(r.offset) + r.size <= records[i].offset;
        }
        c.in_place = alone && c.size <= r.size && uint64_t(r.offset) + r.size <= data.size;
        const std::string breach = field_limit_breach(c.in_place ? r.offset : end, c.size);
        if (!breach.empty()) {
            reasons.push_back(c.argument + ": its new content " + breach);
        } else if (c.in_place) {
            c.offset = r.offset;
        } else {
            c.offset = end;
            end += c.size;
        }
    }
    if (!reasons.empty()) return refuse(reasons, "nothing was written");

    // A copy of the data file with the new bytes in it, and a copy of the table with the
    // changed records, each taking its file's name at the end.
    std::vector<uint8_t> table = disk.table();
    OutputFile new_data, new_table;
    std::vector<uint8_t> buffer(kCopyBufferSize);
    bool ok = new_data.create(data_path, &error) && copy_into(&new_data, data_path, data.size, &buffer, &error);
    for (size_t i = 0; ok && i < changes.size(); ++i) {
        const Change &c = changes[i];
        ok = seek_to(new_data.stream(), c.offset) || (error = "cannot write " + data.path, false);
        ok = ok && copy_into(&new_data, c.file, c.size, &buffer, &error);
        if (ok) {
            uint8_t *record = &table[c.index * kTableRecordSize];
            write_be32(record + kRecordDataOffset, static_cast<uint32_t>(c.offset));
            write_be32(record + kRecordSize, static_cast<uint32_t>(c.size));
        }
    }
    ok = ok && new_table.create(table_path, &error) && new_table.write(table.data(), table.size(), &error);
    ok = ok && commit_both(&new_data, &new_table, &error);
    if (!ok) return refuse({error}, "the archive was left as it was");

    size_t moved = 0;
    for (const Change &c : changes) moved += !c.in_place;
    if (!options.quiet)
        say_raw(table_name + ": " + count_of(changes.size(), "entry", "entries") + " replaced (" +
                std::to_string(changes.size() - moved) + " in place, " + std::to_string(moved) + " at the end of " +
                data.path + ")\n");
    return kExitOk;
}

} // namespace spihost
