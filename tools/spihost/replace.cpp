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
    "the other entries' data offsets. New content never goes where the table refers to:\n"
    "it goes to the first stretch of the data file no entry uses that holds it (as an\n"
    "entry's place that an earlier replace freed), otherwise to the end of the data file.\n"
    "NAME is an entry's name as 'spihost list' shows it (matched exactly, or without\n"
    "regard to case when no name matches exactly), or @POS, the position of its record,\n"
    "when several entries share a name.\n"
    "\n"
    "The new table takes the table's name in one rename, after the new bytes and the new\n"
    "table are on the disk: whenever the run stops, the archive is the earlier one or the\n"
    "new one. Another spihost run on the archive waits for this one.\n"
    "\n"
    "  --name-encoding cp932|raw   how NAME is turned into stored bytes (default cp932)\n";

} // namespace

int run_replace(Options options, const std::vector<std::string> &all) {
    std::vector<std::string> inputs;
    // Any result other than kReadOn ends the run at once, with that result as the exit code.
    const int read = read_command_words(all, "replace", kReplaceHelp, &options, &inputs, nullptr);
    if (read != kReadOn) return read;
    if (inputs.size() < 2) return usage_error("takes a bind table and at least one NAME=FILE");
    // Each argument after the table must have an '=' with text on both sides, so "=x" and "x=" are
    // refused. This is checked before the archive is locked. The split is at the first '=', so
    // "a=b=c" names entry "a" and file "b=c".
    for (size_t a = 1; a < inputs.size(); ++a) {
        const size_t eq = inputs[a].find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == inputs[a].size())
            return usage_error(inputs[a] + " is not NAME=FILE");
    }
    const std::string &table_name = inputs[0];
    // Read and written under the archive's lock, so that no other run's change is lost.
    ArchiveLock lock;
    // The lock is taken before the files are opened, so the records read here are the ones the
    // commit below replaces.
    if (!lock_archive(table_name, &lock, true)) return kExitFailed;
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
    // The records are copied out so that later steps can use each one's position, offset and size
    // by index.
    for (size_t i = 0; i < disk.count(); ++i) records.push_back(disk.record(i));
    const Selection selection = Selection::of(disk, options.names);

    // One resolved NAME=FILE. `size` comes from the file and `offset` is chosen during placement.
    // `in_place` marks content that goes into a free stretch inside the current data file, or
    // content that is empty.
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
    // This set catches two arguments that resolve to the same entry, such as a name and the @POS
    // of that same record.
    std::set<size_t> chosen;
    for (size_t a = 1; a < inputs.size(); ++a) {
        const std::string &arg = inputs[a];
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        std::string why;
        const std::vector<size_t> matches = selection.find(name, locale_to_utf8(name), &why);
        if (matches.empty()) {
            reasons.push_back(name + ": " + why);
            continue;
        }
        if (matches.size() > 1) {
            std::string where;
            // For two matches at positions 3 and 7, `where` is "@3, @7", and the hint offers
            // "@3=FILE".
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
        // Errors are collected rather than returned, so one run reports every bad argument and
        // nothing is written.
        if (!regular_file_size(c.file, &c.size, &error)) {
            reasons.push_back(arg.substr(eq + 1) + ": " + error);
            continue;
        }
        changes.push_back(c);
    }

    // New bytes never go where the current table refers to, so that until the new table
    // takes its name the archive is the earlier one, whole. They go to the first stretch of
    // the data file no record refers to that holds them (the place an earlier replace
    // freed, for one), else to the end.
    std::vector<std::pair<uint64_t, uint64_t>> used; // [start, end), in order
    // `end` starts at the data file's size but grows past it if a record reaches beyond that.
    // Appended content then overlaps neither the file nor any record.
    uint64_t end = data.size;
    for (const TableRecord &r : records) {
        if (!r.size) continue;
        used.emplace_back(r.offset, uint64_t(r.offset) + r.size);
        end = std::max(end, used.back().second);
    }
    std::sort(used.begin(), used.end());
    // First fit over the sorted ranges, where `cursor` is the end of everything covered so far.
    // Example: with used [0,10) and [30,40), a data size of 50 and a request of 15, the cursor
    // stops at 10, and since 30 >= 25 the content goes at 10. A request of 25 fails at 10 (35 >
    // 30) and again after 40 (65 > 50), so it is appended.
    auto free_place = [&](uint64_t size, uint64_t *at) {
        uint64_t cursor = 0;
        for (const auto &u : used) {
            // The stretch must also end within the current data size, so placing content in place
            // never lengthens the file.
            if (u.first >= cursor + size && cursor + size <= data.size) return *at = cursor, true;
            cursor = std::max(cursor, u.second);
        }
        if (cursor + size <= data.size) return *at = cursor, true;
        return false;
    };
    for (Change &c : changes) {
        // Empty content never calls free_place because of the short-circuit. It takes no space and
        // keeps its record's old offset.
        c.in_place = c.size == 0 || free_place(c.size, &c.offset);
        if (c.size == 0) c.offset = records[c.index].offset;
        // The offset the content will get is checked, either its free place or the current end,
        // along with its size. Only then are both written into the record's 32-bit fields.
        const std::string breach = field_limit_breach(c.in_place ? c.offset : end, c.size);
        if (!breach.empty()) {
            reasons.push_back(c.argument + ": its new content " + breach);
            continue;
        }
        if (!c.in_place) {
            c.offset = end;
            end += c.size;
        }
        if (c.size) {
            // The new range is inserted in order, so a later change in the same run cannot be
            // placed over this one's bytes.
            const std::pair<uint64_t, uint64_t> taken(c.offset, c.offset + c.size);
            used.insert(std::upper_bound(used.begin(), used.end(), taken), taken);
        }
    }
    // If any argument failed, the run stops here with both files untouched.
    if (!reasons.empty()) return refuse(reasons, "nothing was written");

    // The new bytes into the data file, then the table with the changed records takes the
    // table's name: that one rename is the change (see files.h).
    std::vector<uint8_t> table = disk.table();
    // The table bytes are copied and then patched record by record. The commit writes them under
    // the table's name in one rename.
    ReplaceCommit commit(ArchiveFiles{table_path, data_path});
    std::vector<uint8_t> buffer(kCopyBufferSize);
    if (!commit.begin(data.size, &error)) return refuse({error}, "the archive was left as it was");
    for (const Change &c : changes) {
        // The record at index i starts at i * kTableRecordSize in the table. Only its offset and
        // size fields change, written big-endian.
        if (!copy_into(&commit.data(), c.offset, c.file, c.size, &buffer, &error))
            return refuse({error}, "the archive was left as it was");
        uint8_t *record = &table[c.index * kTableRecordSize];
        write_be32(record + kRecordDataOffset, static_cast<uint32_t>(c.offset));
        write_be32(record + kRecordSize, static_cast<uint32_t>(c.size));
    }
    // Up to this point a failure leaves the archive as it was. A failure inside commit is reported
    // through failure() rather than refuse().
    if (!commit.commit(table, &error)) return failure(error);

    size_t moved = 0;
    // `moved` counts appended content. Empty content and content placed in a free stretch count as
    // "in unused space".
    for (const Change &c : changes) moved += !c.in_place;
    if (!options.quiet)
        say_raw(table_name + ": " + count_of(changes.size(), "entry", "entries") + " replaced (" +
                std::to_string(changes.size() - moved) + " in unused space, " + std::to_string(moved) + " at the end of " +
                data.path + ")\n");
    return kExitOk;
}

} // namespace spihost
