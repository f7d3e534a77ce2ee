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

const char kVerifyHelp[] =
    "usage: spihost verify bindN.tbl [--name-encoding cp932|raw]\n"
    "\n"
    "Checks every record of a bind table against the data file beside it and reports\n"
    "each problem: entries that reach past the end of the data file, a trailing partial\n"
    "record, names that cannot be written safely as files on every system (empty, only\n"
    "dots, with \\ / : * ? \" < > | or control bytes, or a device name such as CON),\n"
    "duplicate names (also names that differ only in case), and entries whose bytes\n"
    "overlap. Names that a rebuilt archive cannot store as they are stored now are noted.\n"
    "Exits 0 only for a clean archive, 1 when there are problems.\n"
    "\n"
    "  --name-encoding cp932|raw   how names are shown (default cp932)\n";

// Whether a name can be the name of a file on every system an archive may travel to:
// the plug-ins each refuse what is unsafe where they run (natively only '/' separates),
// but an archive made on one system is extracted on others. Judged on the name as it is
// written to disk, so that the second byte of a double-byte character is not taken for
// a separator.
bool is_portable_file_name(const std::string &written, const std::string &stored) {
    if (written.find_first_not_of('.') == std::string::npos) return false; // empty, ".", "..", ...
    if (written.find_first_of("\\/:*?\"<>|") != std::string::npos) return false;
    for (unsigned char c : stored)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

struct Record {
    std::string name; // as the plug-in converts it
    uint32_t position;
    uint32_t offset;
    uint32_t size;
};

} // namespace

int run_verify(Options options, const std::vector<std::string> &all) {
    std::vector<std::string> inputs;
    const int read = read_command_words(all, "verify", kVerifyHelp, &options, &inputs, nullptr);
    if (read != kReadOn) return read;
    const NameEncoding encoding = options.names;
    if (inputs.size() != 1) return usage_error("verify takes one bind table");
    const std::string &table_name = inputs[0];
    fs::path data_path;
    if (!data_file_for(table_name, &data_path))
        return failure(table_name + ": has no data file path (the table's name must end in .tbl)");
    const std::string data_name = text_from_path(data_path);

    std::string error;
    std::vector<uint8_t> table;
    if (!read_whole(existing_spelling(path_from_text(table_name)), kLargestTable, &table, &error))
        return failure(table_name + ": " + error);
    uint64_t data_size = 0;
    if (!regular_file_size(data_path, &data_size, &error))
        return failure(table_name + ": its data file " + data_name + " " + (error == "no such file" ? "is missing" : error));

    auto show = [&](const Record &r) {
        return stored_to_display(r.name, encoding) + " (@" + std::to_string(r.position) + ")";
    };
    size_t problems = 0;
    auto problem = [&](const std::string &text) {
        printf("%s: %s\n", table_name.c_str(), text.c_str());
        ++problems;
    };

    std::vector<Record> records(table.size() / kTableRecordSize);
    for (size_t i = 0; i < records.size(); ++i) {
        spi_entry_info entry = {};
        Record &r = records[i];
        r.position = static_cast<uint32_t>(i * kTableRecordSize);
        r.offset = decode_record(&table[r.position], r.position, &entry);
        r.size = entry.size;
        r.name = entry.file_name;
    }
    if (const size_t rest = table.size() % kTableRecordSize)
        problem("ends with " + std::to_string(rest) + " bytes that are not a whole record of 19");

    std::map<std::string, const Record *> exact, without_case;
    for (const Record &r : records) {
        const uint64_t end = uint64_t(r.offset) + r.size;
        if (end > data_size) {
            const uint64_t inside = r.offset >= data_size ? 0 : data_size - r.offset;
            problem(show(r) + ": " + with_commas(r.size - inside) + " of its " + with_commas(r.size) +
                    " bytes lie past the end of " + data_name + " (" + with_commas(data_size) + " bytes)");
        }
        if (!is_portable_file_name(stored_to_display(r.name, encoding), r.name))
            problem(show(r) + ": cannot be written safely as a file everywhere (empty, only dots, or with \\ / : * ? "
                              "\" < > | or control bytes)");
        else if (is_windows_device_name_utf8(stored_to_display(r.name, encoding).c_str()))
            problem(show(r) + ": is a device name on Windows; writing it would not create a file");
        auto same = exact.find(r.name);
        if (same != exact.end()) {
            problem(show(r) + ": has the same name as the entry at @" + std::to_string(same->second->position));
        } else {
            auto similar = without_case.find(ascii_folded(r.name));
            if (similar != without_case.end())
                problem(show(r) + ": differs only in case from " + show(*similar->second) +
                        "; where case is ignored one replaces the other");
            exact.emplace(r.name, &r);
            without_case.emplace(ascii_folded(r.name), &r);
        }
        const RecordNameFit fit = check_record_name(reinterpret_cast<const uint8_t *>(r.name.data()), r.name.size(), nullptr);
        uint8_t rebuilt[kTableRecordSize];
        if (fit != RecordNameFit::fits)
            printf("%s: note: %s cannot be packed under this name: %s\n", table_name.c_str(), show(r).c_str(),
                   record_name_rule(fit));
        else if (encode_record(reinterpret_cast<const uint8_t *>(r.name.data()), r.name.size(), r.offset, r.size,
                               rebuilt) &&
                 memcmp(rebuilt, &table[r.position], kTableNameBytes) != 0)
            printf("%s: note: %s is stored with inner spaces or other padding; a rebuilt archive stores it plainly\n",
                   table_name.c_str(), show(r).c_str());
    }

    // Overlaps: in order of data offset, each entry against the one reaching furthest so far.
    std::vector<const Record *> by_offset;
    for (const Record &r : records)
        if (r.size) by_offset.push_back(&r);
    std::stable_sort(by_offset.begin(), by_offset.end(),
                     [](const Record *a, const Record *b) { return a->offset < b->offset; });
    const Record *furthest = nullptr;
    for (const Record *r : by_offset) {
        if (furthest) {
            const uint64_t furthest_end = uint64_t(furthest->offset) + furthest->size;
            if (r->offset < furthest_end) {
                const uint64_t shared_end = std::min<uint64_t>(furthest_end, uint64_t(r->offset) + r->size);
                problem(show(*r) + ": overlaps " + show(*furthest) + " in bytes " + with_commas(r->offset) + " to " +
                        with_commas(shared_end - 1) + " of " + data_name);
            }
        }
        if (!furthest || uint64_t(r->offset) + r->size > uint64_t(furthest->offset) + furthest->size) furthest = r;
    }

    const std::string count = records.size() == 1 ? "1 entry" : with_commas(records.size()) + " entries";
    if (problems == 0) {
        printf("%s: %s, no problems\n", table_name.c_str(), count.c_str());
        return kExitOk;
    }
    printf("%s: %s, %s\n", table_name.c_str(), count.c_str(),
           problems == 1 ? "1 problem" : (with_commas(problems) + " problems").c_str());
    return kExitFailed;
}

} // namespace spihost
