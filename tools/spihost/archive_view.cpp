/*
 * Serves the archive commands with the archive's table and data file, its entry list and the
 * output names. open_archive runs a fixed order: it loads the plug-ins, locks the archive for
 * reading, opens the table and data file through ArchiveOnDisk, then picks the archive plug-in and
 * reads its listing. ArchiveOnDisk either keeps the whole table or scans it in parts and keeps
 * only the records that reach past the data file's end. Selection resolves command words to table
 * indices using positions, wildcard patterns or exact names. extract_leaves turns display names
 * into file names through file_system_leaf and a NameBook.
 */
#include "tools/spihost/archive_view.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "archive/bind_table.h"
#include "archive/bind_writer.h"
#include "tools/spihost/files.h"
#include "tools/spihost/messages.h"

namespace fs = std::filesystem;

namespace spihost {

namespace {

// Splits UTF-8 text into characters (a byte that is not UTF-8 counts as one).
std::vector<uint32_t> characters(const std::string &s) {
    // read_utf8 returning 0 marks a byte that is not UTF-8, which is kept as one character:
    // "a\xFFb" gives 'a', 0xFF, 'b'.
    std::vector<uint32_t> out;
    uint32_t c;
    for (size_t i = 0, n; i < s.size(); i += n) {
        n = read_utf8(s, i, &c);
        if (n == 0) n = 1, c = static_cast<unsigned char>(s[i]);
        out.push_back(c);
    }
    return out;
}

// Only ASCII A to Z are lowered, by adding 32; every other character compares as it is.
uint32_t fold(uint32_t c, bool on) { return (on && c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Backtracking matcher over characters: each '*' tries every later start in the text, and the text
// must be used up exactly.
bool match_from(const std::vector<uint32_t> &p, size_t pi, const std::vector<uint32_t> &t, size_t ti, bool f) {
    while (pi < p.size()) {
        // A run of stars acts as one; a star at the end matches any rest, including none.
        if (p[pi] == '*') {
            while (pi < p.size() && p[pi] == '*') ++pi;
            if (pi == p.size()) return true;
            for (size_t k = ti; k <= t.size(); ++k)
                if (match_from(p, pi, t, k, f)) return true;
            return false;
        }
        // Text used up while a non-star pattern character remains means no match.
        if (ti == t.size()) return false;
        if (p[pi] == '?') {
            ++pi, ++ti;
            continue;
        }
        if (p[pi] == '[') {
            size_t k = pi + 1;
            bool negate = false;
            // A leading '!' or '^' negates the set; the next character, even ']', is then the
            // set's first member, so "[]a]" holds ']' and 'a'.
            if (k < p.size() && (p[k] == '!' || p[k] == '^')) negate = true, ++k;
            bool found = false;
            const size_t first = k;
            while (k < p.size() && (p[k] != ']' || k == first)) {
                // A range needs a '-' followed by something other than ']'; in "[a-]" the '-' is
                // an ordinary member.
                if (k + 2 < p.size() && p[k + 1] == '-' && p[k + 2] != ']') {
                    // Both ends are folded too, so with folding "[A-Z]" tests a to z.
                    if (fold(t[ti], f) >= fold(p[k], f) && fold(t[ti], f) <= fold(p[k + 2], f)) found = true;
                    k += 3;
                } else {
                    if (fold(t[ti], f) == fold(p[k], f)) found = true;
                    ++k;
                }
            }
            if (k < p.size()) { // a closed set
                // A closed set matches when found differs from negate.
                if (found == negate) return false;
                pi = k + 1, ++ti;
                continue;
            }
            // An unclosed '[' is an ordinary character.
        }
        if (fold(p[pi], f) != fold(t[ti], f)) return false;
        ++pi, ++ti;
    }
    // Succeeds only when pattern and text end together.
    return ti == t.size();
}

// Whether a word holds wildcard characters (* ? [).
bool has_wildcards(const std::string &word) { return word.find_first_of("*?[") != std::string::npos; }

// Matches UTF-8 text against a pattern of * (any run), ? (one character) and [...] (one
// of a set, with ranges and a leading ! or ^ for "not"), character by character;
// `fold_case` compares the ASCII letters without regard to case.
bool wildcard_match(const std::string &pattern, const std::string &text, bool fold_case) {
    // Both sides are split into characters first, so '?' stands for a whole multi-byte character
    // rather than one byte.
    return match_from(characters(pattern), 0, characters(text), 0, fold_case);
}

// Reads the plug-in's entry list and stores its room; Listing::count finds the end marker later.
bool read_listing(const host::Plugin &plugin, const std::string &archive, Listing *listing) {
    HLOCAL list = nullptr;
    const spi_result r =
        plugin.get<spi_GetArchiveInfo>("GetArchiveInfo")(plugin_path(archive).c_str(), 0, 0, &list);
    // The comma expression reports the failure and then yields false.
    if (r != SPI_OK) return failure(archive + ": cannot list: " + host::result_meaning(r)), false;
    listing->block.reset(new host::BlockView(list));
    listing->room = listing->block->size() / sizeof(spi_entry_info);
    listing->entries = reinterpret_cast<const spi_entry_info *>(listing->block->data());
    return true;
}

} // namespace

// Walks records until ends_at says the list has ended.
size_t Listing::count() const {
    size_t n = 0;
    while (!ends_at(n)) ++n;
    return n;
}

// Reads the name bytes up to the first NUL, never beyond the field's size.
std::string Listing::stored(size_t i) const {
    const char *name = entries[i].file_name;
    return std::string(name, strnlen(name, sizeof entries[i].file_name));
}

// Finds the data file beside a table and records its path, name, size and kind. Without a data
// path the DataFile comes back untouched. A file that does not exist gets "is missing", which
// reads after its name in open_archive_files's message.
DataFile data_file_of(const std::string &table_path) {
    DataFile d;
    fs::path path;
    if (!data_file_for(table_path, &path)) return d;
    d.path = text_from_path(path);
    d.name = text_from_path(path.filename());
    d.cause = input_problem(d.path);
    if (d.cause == "no such file") d.cause = "is missing";
    // Regular only when no input problem was found and the size could be read; otherwise unusable,
    // with the cause kept.
    d.kind = d.cause.empty() && regular_file_size(path, &d.size, &d.cause) ? DataKind::regular : DataKind::unusable;
    return d;
}

bool ArchiveOnDisk::open(const std::string &given, std::string *cause, Keep keep) {
    // A disc copy may spell the table in upper case; the plug-in finds it as Windows would.
    const std::string table_path = text_from_path(existing_spelling(path_from_text(given)));
    table_path_ = table_path;
    *cause = input_problem(table_path);
    uint64_t size = 0;
    // size >> 32 is non-zero from 4,294,967,296 bytes up.
    if (cause->empty() && regular_file_size(path_from_text(table_path), &size, cause) && size >> 32)
        *cause = "the table is " + with_commas(size) + " bytes; the archive plug-in reads tables under 4 GiB";
    if (!cause->empty()) return false;
    // The data file's size first: Keep::past_end measures each record against it.
    data_ = data_file_of(table_path);
    if (keep == Keep::table) {
        // Keep::table holds the whole table so that record(i) can decode any record.
        if (!read_whole(path_from_text(table_path), kLargestFieldValue, &table_, cause)) return false;
        table_size_ = table_.size();
        return true;
    }
    // Whole records fill every part but the last.
    uint64_t at = 0;
    // Each part holds only whole records, so no record is split across two parts. Records reaching
    // past the data end are copied with their absolute table positions, and at advances by the
    // part's length.
    const auto take = [&](const uint8_t *bytes, size_t n) {
        for (size_t i = 0; i + kTableRecordSize <= n; i += kTableRecordSize) {
            if (!record_reaches_past_end(bytes + i)) continue;
            past_end_records_.insert(past_end_records_.end(), bytes + i, bytes + i + kTableRecordSize);
            past_end_positions_.push_back(static_cast<uint32_t>(at + i));
        }
        at += n;
    };
    // 65,536 records a part.
    constexpr size_t kPart = kTableRecordSize << 16; // 1.2 MiB
    return read_in_parts(path_from_text(table_path), kLargestFieldValue, kPart, take, &table_size_, cause);
}

namespace {

// Decodes one record into its position, data offset, size and name.
TableRecord decoded(const uint8_t *record, uint32_t position) {
    spi_entry_info entry = {};
    TableRecord r;
    r.position = position;
    r.offset = decode_record(record, position, &entry);
    r.size = entry.size;
    r.stored = entry.file_name;
    return r;
}

} // namespace

// i's record starts at i * kTableRecordSize and needs the table kept whole (Keep::table).
TableRecord ArchiveOnDisk::record(size_t i) const {
    return decoded(&table_[i * kTableRecordSize], static_cast<uint32_t>(i * kTableRecordSize));
}

// Decodes the k-th saved copy at the position it had in the table.
TableRecord ArchiveOnDisk::past_end_record(size_t k) const {
    return decoded(&past_end_records_[k * kTableRecordSize], past_end_positions_[k]);
}

// Zero unless the data file is a regular file. The end is summed in 64 bits; bytes past the end
// are capped at the entry's size, as in bytes_past_end's caller.
uint64_t ArchiveOnDisk::bytes_past_end(const TableRecord &r) const {
    if (data_.kind != DataKind::regular) return 0;
    const uint64_t end = uint64_t(r.offset) + r.size;
    return end > data_.size ? std::min<uint64_t>(r.size, end - data_.size) : 0;
}

// Empty when no bytes lie past the end, so callers can test for emptiness.
std::string ArchiveOnDisk::past_end_text(const TableRecord &r) const {
    const uint64_t missing = bytes_past_end(r);
    if (!missing) return std::string();
    return with_commas(missing) + " of " + with_commas(r.size) + " bytes lie past the end of " + data_.name;
}

std::string ArchiveOnDisk::trailing_text() const {
    const uint64_t extra = trailing_bytes();
    if (!extra) return std::string();
    return "its last " + count_of(extra, "byte is", "bytes are") + " not a whole " + std::to_string(kTableRecordSize) +
           "-byte record";
}

// Locks the table and data file for reading or writing; a table without a data path has nothing to
// lock and passes. A lock note is printed whether or not the lock is taken.
bool lock_archive(const std::string &table, ArchiveLock *lock, bool write) {
    fs::path data_path;
    if (!data_file_for(table, &data_path)) return true; // no archive: nothing to lock
    const ArchiveFiles files{existing_spelling(path_from_text(table)), data_path};
    std::string note, cause;
    const bool locked = write ? lock_for_writing(files, lock, &note, &cause) : lock_for_reading(files, lock, &note, &cause);
    if (!note.empty()) say(table + ": " + note);
    if (!locked) return failure(cause), false;
    return true;
}

// Opens the archive's files; a missing data path fails only when need_data is set, while an
// unusable data file always fails.
bool open_archive_files(const std::string &table, ArchiveOnDisk *disk, bool need_data, ArchiveOnDisk::Keep keep) {
    std::string cause;
    if (!disk->open(table, &cause, keep)) return failure(table + ": " + cause), false;
    const DataFile &data = disk->data();
    if (need_data && data.kind == DataKind::no_path)
        return failure(table + ": has no data file path (the table's name must end in .tbl)"), false;
    if (data.kind == DataKind::unusable) return failure(table + ": its data file " + data.name + " " + data.cause), false;
    return true;
}

bool open_archive(const Options &options, const std::string &archive, OpenArchive *out, ArchiveOnDisk::Keep keep) {
    // A table without a data path is left to the plug-ins, which then take it or say none does.
    if (!load_plugins(options, &out->plugins) || !lock_archive(archive, &out->lock, false) ||
        !open_archive_files(archive, &out->disk, false, keep))
        return false;
    out->plugin = plugin_for(out->plugins, archive, "GetArchiveInfo", "an archive");
    return out->plugin && read_listing(*out->plugin, archive, &out->listing);
}

bool data_file_for(const std::string &table, fs::path *data) {
    char buffer[MAX_PATH];
    if (!data_path_for(table.c_str(), buffer)) return false;
    *data = existing_spelling(path_from_text(buffer));
    return true;
}

// Works out each entry's display name once and starts with nothing chosen.
Selection::Selection(std::vector<std::string> stored, std::vector<uint32_t> positions, NameEncoding enc)
    : stored_(std::move(stored)), positions_(std::move(positions)), enc_(enc) {
    display_.reserve(stored_.size());
    for (const std::string &s : stored_) display_.push_back(stored_to_display(s, enc));
    chosen_.assign(stored_.size(), false);
}

// Collects every record's name and position, so the disk must have kept the table whole.
Selection Selection::of(const ArchiveOnDisk &disk, NameEncoding enc) {
    std::vector<std::string> stored;
    std::vector<uint32_t> positions;
    for (size_t i = 0; i < disk.count(); ++i) {
        const TableRecord r = disk.record(i);
        stored.push_back(r.stored);
        positions.push_back(r.position);
    }
    return Selection(std::move(stored), std::move(positions), enc);
}

// On no hit the message gives find's reason: a position, name or mapping problem.
bool Selection::select(const std::string &typed, const std::string &text) {
    std::string why;
    const std::vector<size_t> hits = find(typed, text, &why);
    if (hits.empty()) {
        say(text + ": " + why);
        return false;
    }
    for (const size_t i : hits) chosen_[i] = true;
    return true;
}

// find's reason is dropped; an exclusion that matches nothing says nothing.
void Selection::exclude(const std::string &typed, const std::string &text) {
    std::string why;
    for (const size_t i : find(typed, text, &why)) excluded_.insert(i);
}

std::vector<size_t> Selection::chosen() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < chosen_.size(); ++i)
        if (chosen_[i] && !excluded_.count(i)) out.push_back(i);
    return out;
}

// The same three forms as in extract's selection; here a wildcard's folded pass also runs for
// exclusions, and every miss leaves a reason in why.
std::vector<size_t> Selection::find(const std::string &typed, const std::string &text, std::string *why) const {
    std::vector<size_t> hits;
    if (text.size() > 1 && text[0] == '@' && text.find_first_not_of("0123456789", 1) == std::string::npos) {
        // A value too large for unsigned long long comes back as ULLONG_MAX.
        const unsigned long long position = std::strtoull(text.c_str() + 1, nullptr, 10);
        for (size_t i = 0; i < positions_.size(); ++i)
            if (positions_[i] == position) hits.push_back(i);
        if (hits.empty())
            *why = "no record starts at that position (records start at multiples of " +
                   std::to_string(kTableRecordSize) + ")";
        return hits;
    }
    *why = "no entry of that name in the bind table";
    if (has_wildcards(text)) {
        for (const bool fold : {false, true}) {
            for (size_t i = 0; i < display_.size(); ++i)
                if (wildcard_match(text, display_[i], fold)) hits.push_back(i);
            if (!hits.empty()) break;
        }
        return hits;
    }
    // The exact name: as text, or as the stored bytes typed directly; without regard to
    // case only when no entry has the exact name.
    std::string from_text, unmappable;
    // When the text has no stored form, unmappable receives the reason, which is added to the
    // message below.
    const bool has_text = display_to_stored(text, enc_, &from_text, &unmappable);
    for (size_t i = 0; i < stored_.size(); ++i)
        if ((has_text && stored_[i] == from_text) || stored_[i] == typed) hits.push_back(i);
    if (hits.empty()) {
        const std::string want = ascii_folded(has_text ? stored_to_display(from_text, enc_) : text);
        for (size_t i = 0; i < display_.size(); ++i)
            if (ascii_folded(display_[i]) == want) hits.push_back(i);
    }
    // The reason is added only when nothing matched and the text had no stored form.
    if (hits.empty() && !has_text) *why += " (it " + unmappable + ")";
    return hits;
}

// Reports each name's hazard, and each later name that repeats an earlier one, byte for byte or
// only alike. An exact repeat is reported in preference to a likeness.
std::vector<NameFinding> judge_names(const std::vector<std::string> &stored,
                                     const std::function<std::string(size_t)> &shown) {
    std::vector<NameFinding> found;
    std::map<std::string, size_t> exact, alike;
    for (size_t i = 0; i < stored.size(); ++i) {
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(stored[i].data());
        const NameHazard hazard = name_hazard(bytes, stored[i].size());
        if (hazard != NameHazard::none) found.push_back({i, true, name_hazard_rule(hazard)});
        std::string key(stored[i].size(), '\0');
        // The key has the name's length, and name_alike_key writes into it byte for byte.
        name_alike_key(bytes, stored[i].size(), reinterpret_cast<uint8_t *>(&key[0]));
        const auto same = exact.find(stored[i]);
        const auto similar = alike.find(key);
        if (same != exact.end())
            found.push_back({i, false, "has the same name as " + shown(same->second) + "; a lookup by name finds one of them"});
        else if (similar != alike.end())
            found.push_back({i, false, "differs only in case from " + shown(similar->second) +
                                           "; where case is ignored (on Windows) one replaces the other"});
        // emplace never replaces, so every later duplicate is compared with the first holder of
        // the name.
        exact.emplace(stored[i], i);
        alike.emplace(key, i);
    }
    return found;
}

// The size is checked before the start, and an empty string means both fit.
std::string field_limit_breach(uint64_t start, uint64_t size) {
    if (size > kLargestFieldValue)
        return "is " + with_commas(size) + " bytes; an entry holds at most 4 GiB - 1 (" + with_commas(kLargestFieldValue) +
               " bytes)";
    if (start > kLargestFieldValue)
        return "would start at byte " + with_commas(start) + " of the data file; data offsets must be below 4 GiB (" +
               with_commas(kLargestFieldValue + 1) + ")";
    return std::string();
}

namespace {

// The leaf under which a name is written: characters the file system cannot hold in
// their place become %HH escapes, so the file lands in the folder under a name that
// 'extract' takes back.
std::string file_system_leaf(const std::string &name) {
#if defined(_WIN32)
    const char *forbidden = "/\\:*?\"<>|";
#else
    const char *forbidden = "/";
#endif
    std::string leaf;
    for (const char c : name) {
        const unsigned char b = static_cast<unsigned char>(c);
        leaf += (std::strchr(forbidden, c) && c != '\0') || b < 0x20 ? escape_byte(b) : std::string(1, c);
    }
    if (leaf == "." || leaf == "..") {
        std::string dots;
        for (size_t i = 0; i < leaf.size(); ++i) dots += escape_byte('.');
        return dots;
    }
#if defined(_WIN32)
    // Windows drops trailing dots and spaces, and gives some names to devices.
    size_t keep = leaf.size();
    while (keep > 0 && (leaf[keep - 1] == '.' || leaf[keep - 1] == ' ')) --keep;
    std::string tail;
    for (size_t i = keep; i < leaf.size(); ++i) tail += escape_byte(static_cast<unsigned char>(leaf[i]));
    leaf = leaf.substr(0, keep) + tail;
    if (is_windows_device_name_utf8(leaf.c_str())) leaf = escape_byte(static_cast<unsigned char>(leaf[0])) + leaf.substr(1);
#endif
    return leaf;
}

// "NAME.EXT" -> "NAME_n.EXT".
std::string numbered(const std::string &leaf, unsigned n) {
    const size_t dot = leaf.rfind('.');
    const std::string suffix = "_" + std::to_string(n);
    if (dot == std::string::npos || dot == 0) return leaf + suffix;
    return leaf.substr(0, dot) + suffix + leaf.substr(dot);
}

} // namespace

std::string stem_of(const std::string &name) {
    const size_t dot = name.rfind('.');
    return (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
}

// A name whose leaf comes out empty is written as "@" followed by its position.
std::string entry_leaf(const std::string &display, uint32_t position) {
    const std::string leaf = file_system_leaf(display);
    return leaf.empty() ? "@" + std::to_string(position) : leaf;
}

// Books every wanted name first and only then numbers the losers, so an entry that wants "a_2.txt"
// keeps it ahead of a duplicate "a.txt" numbered later.
std::vector<std::string> assign_leaves(const std::vector<std::string> &wanted, NameBook *book) {
    std::vector<std::string> out = wanted;
    std::vector<size_t> later;
    for (size_t k = 0; k < out.size(); ++k)
        if (!book->take(out[k])) later.push_back(k);
    for (const size_t k : later) out[k] = book->take_distinct(out[k]);
    return out;
}

std::vector<std::string> extract_leaves(const std::vector<std::string> &display, const std::vector<uint32_t> &positions,
                                        bool ignores_case) {
    std::vector<std::string> wanted;
    wanted.reserve(display.size());
    for (size_t i = 0; i < display.size(); ++i) wanted.push_back(entry_leaf(display[i], positions[i]));
    NameBook book(ignores_case);
    return assign_leaves(wanted, &book);
}

// On a case-ignoring folder names are compared by case_key.
std::string NameBook::key(const std::string &leaf) const { return ignores_case_ ? case_key(leaf) : leaf; }

// Tries NAME_2, NAME_3 and so on, and returns the first one take accepts.
std::string NameBook::take_distinct(const std::string &leaf) {
    for (unsigned n = 2;; ++n) {
        const std::string candidate = numbered(leaf, n);
        if (take(candidate)) return candidate;
    }
}

} // namespace spihost
