// spihost verify: checks every record of a bind table against its data file.

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "archive/bind_table.h"
#include "archive/bind_writer.h"
#include "tools/spihost/archive_view.h"
#include "tools/spihost/commands.h"
#include "tools/spihost/files.h"
#include "tools/spihost/names.h"

namespace fs = std::filesystem;

namespace spihost {

namespace {

// Help text handed to read_command_words along with the command word "verify".
const char kVerifyHelp[] =
    "usage: spihost verify bindN.tbl [--name-encoding cp932|raw]\n"
    "\n"
    "Checks every record of a bind table against the data file beside it and reports\n"
    "each problem: entries that reach past the end of the data file, a trailing partial\n"
    "record, names that cannot be written safely as files on every system (empty, only\n"
    "dots, with \\ / : * ? \" < > | or control bytes, or a device name such as CON),\n"
    "and entries whose bytes overlap; 'pack' refuses the same names. Names alike (the\n"
    "same, or the same but for case), which an original archive may hold and 'pack'\n"
    "keeps from a manifest, and names that a rebuilt archive cannot store as they are\n"
    "stored now, are noted. Everything goes to standard error; -q leaves out the notes\n"
    "and the summary. Exits 0 when there are no problems, 1 when there are.\n"
    "\n"
    "  --name-encoding cp932|raw   how names are shown (default cp932)\n";

} // namespace

// Returns an exit code. Problems make it kExitFailed, while notes never change it. Options arrive
// by value so that read_command_words can fill in this command's flags.
int run_verify(Options options, const std::vector<std::string> &all) {
    std::vector<std::string> inputs;
    const int read = read_command_words(all, "verify", kVerifyHelp, &options, &inputs, nullptr);
    // Any result other than kReadOn is already the exit code, so it is returned as it stands.
    if (read != kReadOn) return read;
    if (inputs.size() != 1) return usage_error("takes one bind table");
    const std::string &table_name = inputs[0];
    // Checked under the archive's shared lock; a change a killed run left is completed or
    // undone first, and said so.
    ArchiveLock lock;
    if (!lock_archive(table_name, &lock, false)) return kExitFailed;
    ArchiveOnDisk disk;
    if (!open_archive_files(table_name, &disk, true)) return kExitFailed;
    const DataFile &data = disk.data();

    // stored[i] is always the name of records[i], so the indices that judge_names reports lead
    // straight back to the records.
    std::vector<TableRecord> records;
    std::vector<std::string> stored;
    for (size_t i = 0; i < disk.count(); ++i) {
        records.push_back(disk.record(i));
        stored.push_back(records.back().stored);
    }
    // Labels a record by its display name and its table position, for example "a.bin (@64)".
    auto show = [&](const TableRecord &r) {
        return stored_to_display(r.stored, options.names) + " (@" + std::to_string(r.position) + ")";
    };
    // Each problem adds to this count, and a nonzero count decides the exit code.
    size_t problems = 0;
    auto problem = [&](const std::string &text) {
        say(table_name + ": " + text);
        ++problems;
    };
    // Notes are left out of the count, and -q silences them.
    auto note = [&](const std::string &text) {
        if (!options.quiet) say(table_name + ": note: " + text);
    };

    if (disk.trailing_bytes()) problem(disk.trailing_text());
    for (const TableRecord &r : records) {
        // An empty text means the entry lies wholly inside the data file.
        const std::string past = disk.past_end_text(r);
        if (!past.empty()) problem(show(r) + ": " + past + " (" + with_commas(data.size) + " bytes)");
    }
    // Names: hazards are problems; names alike are what an original archive may hold
    // and pack keeps, so they are notes.
    for (const NameFinding &f : judge_names(stored, [&](size_t i) { return show(records[i]); })) {
        if (f.hazard)
            problem(show(records[f.index]) + ": " + f.rule);
        else
            note(show(records[f.index]) + " " + f.rule);
    }
    // A name that fits is encoded again and its name bytes are compared with the table's. If
    // encode_record fails, no note is given.
    for (const TableRecord &r : records) {
        const RecordNameFit fit =
            check_record_name(reinterpret_cast<const uint8_t *>(r.stored.data()), r.stored.size(), nullptr);
        // Only the re-encoding branch below fills this buffer.
        uint8_t rebuilt[kTableRecordSize];
        if (fit != RecordNameFit::fits)
            note(show(r) + " cannot be packed under this name: " + record_name_rule(fit));
        else if (encode_record(reinterpret_cast<const uint8_t *>(r.stored.data()), r.stored.size(), r.offset, r.size,
                               rebuilt) &&
                 memcmp(rebuilt, &disk.table()[r.position], kTableNameBytes) != 0)
            note(show(r) + " is stored with inner spaces or other padding; a rebuilt archive stores it plainly");
    }

    // Overlaps: in order of data offset, each entry against the one reaching furthest so far.
    std::vector<const TableRecord *> by_offset;
    // Zero-size entries hold no bytes, so they cannot overlap anything.
    for (const TableRecord &r : records)
        if (r.size) by_offset.push_back(&r);
    // The stable sort keeps table order among entries with equal offsets.
    std::stable_sort(by_offset.begin(), by_offset.end(),
                     [](const TableRecord *a, const TableRecord *b) { return a->offset < b->offset; });
    const TableRecord *furthest = nullptr;
    for (const TableRecord *r : by_offset) {
        if (furthest) {
            // Widened to 64 bits so that offset plus size cannot wrap.
            const uint64_t furthest_end = uint64_t(furthest->offset) + furthest->size;
            if (r->offset < furthest_end) {
                // For example, if furthest is offset 100 size 50 (end 150) and r is offset 120
                // size 10 (end 130), the shared bytes are 120 to 129. If r has size 100 instead,
                // the shared bytes are 120 to 149.
                const uint64_t shared_end = std::min<uint64_t>(furthest_end, uint64_t(r->offset) + r->size);
                problem(show(*r) + ": overlaps " + show(*furthest) + " in bytes " + with_commas(r->offset) + " to " +
                        with_commas(shared_end - 1) + " of " + data.name);
            }
        }
        // Furthest moves only when r reaches past it. An entry nested inside an earlier one leaves
        // it in place, so later entries are still checked against the longer one. Each overlapping
        // entry is reported once.
        if (!furthest || uint64_t(r->offset) + r->size > uint64_t(furthest->offset) + furthest->size) furthest = r;
    }

    // The summary uses say_raw with its own line end, and -q leaves it out.
    if (!options.quiet)
        say_raw(table_name + ": " + count_of(records.size(), "entry", "entries") + ", " +
                (problems ? count_of(problems, "problem", "problems") : std::string("no problems")) + "\n");
    return problems ? kExitFailed : kExitOk;
}

} // namespace spihost
