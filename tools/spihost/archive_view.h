// The view of a bind archive on disk that every command reading or writing one shares:
// the entries as the archive plug-in lists them, what reading the table itself tells
// (records through archive/'s decoder, the data file as spelled on disk and its size),
// entry selection by the words a user types, and the names under which extract writes
// entries.
#ifndef TOOLS_SPIHOST_ARCHIVE_VIEW_H
#define TOOLS_SPIHOST_ARCHIVE_VIEW_H

#include <stddef.h>
#include <stdint.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/bind_table.h"
#include "frame/spi_abi.h"
#include "tools/host/plugin_library.h"
#include "tools/spihost/files.h"
#include "tools/spihost/names.h"
#include "tools/spihost/options.h"
#include "tools/spihost/plugin_set.h"

namespace spihost {

// The entries of an archive as GetArchiveInfo hands them over, read in place. The list
// ends at the first entry whose method is empty, or where the block ends. Finding that end
// touches every entry of a block that may be hundreds of megabytes, so it is not found
// up front: a loop that visits the entries anyway stops at ends_at.
struct Listing {
    std::unique_ptr<host::BlockView> block;
    const spi_entry_info *entries = nullptr;
    size_t room = 0; // whole entries the block holds

    bool ends_at(size_t i) const { return i >= room || entries[i].method[0] == 0; }
    size_t count() const; // visits every entry
    std::string stored(size_t i) const;
};

// The data file beside a table, as found on disk.
enum class DataKind {
    no_path,  // the table's name does not end in .tbl: it has no data file
    regular,  // a regular file that can be read
    unusable, // missing, a folder, a FIFO or device, or unreadable: `cause` says which
};
struct DataFile {
    std::string path;  // as spelled on disk (as derived when missing), UTF-8
    std::string name;  // its last component, for messages
    DataKind kind = DataKind::no_path;
    uint64_t size = 0; // of a regular file
    std::string cause; // for "its data file NAME " + cause: "is missing", "is a folder, not
                       // a file", "is a FIFO (a named pipe), not a file", "cannot be read: ..."
};

// One table record, through archive/'s decoder.
struct TableRecord {
    std::string stored; // the converted name's bytes, as the plug-in lists it
    uint32_t position;  // where the record starts in the table
    uint32_t offset;    // where the entry's bytes start in the data file
    uint32_t size;
};

// A bind archive as its files lie on disk: the table read whole, its records decoded on
// demand, and the data file's facts. The data path is derived once, here.
class ArchiveOnDisk {
public:
    // What open keeps of the table: all of it, or, for a command that only reports the
    // damage (list), the records whose bytes reach past the end of the data file, the
    // table read through a small buffer (a table of millions of records is not held twice
    // beside the plug-in's listing).
    enum class Keep { table, past_end };

    // Reads the table and looks at its data file. False, with the cause ("no such file",
    // "is a folder, not a file", "cannot be read: Permission denied"), when the table
    // cannot be read; a data file that is not a readable regular file is not a failure
    // here (see data().kind).
    bool open(const std::string &table_path, std::string *cause, Keep keep = Keep::table);

    const std::string &table_path() const { return table_path_; }
    const std::vector<uint8_t> &table() const { return table_; } // empty with Keep::past_end
    const DataFile &data() const { return data_; }

    size_t count() const { return table_size_ / kTableRecordSize; }          // whole records
    size_t trailing_bytes() const { return table_size_ % kTableRecordSize; } // after the last
    TableRecord record(size_t i) const; // with Keep::table

    // With Keep::past_end: the records whose bytes reach past the end of the data file, in
    // table order.
    size_t past_end_count() const { return past_end_positions_.size(); }
    TableRecord past_end_record(size_t k) const;

    // How many of the entry's bytes lie past the end of the data file (0 when the data
    // file is not a regular file: nothing is then known about its end).
    uint64_t bytes_past_end(const TableRecord &r) const;
    // The same question for record i (with Keep::table), answered without decoding its name.
    bool reaches_past_end(size_t i) const { return record_reaches_past_end(&table_[i * kTableRecordSize]); }
    // "40,960 of 286,720 bytes lie past the end of bind0.dat", or empty when none do.
    std::string past_end_text(const TableRecord &r) const;
    // "its last 4 bytes are not a whole 19-byte record", or empty.
    std::string trailing_text() const;

private:
    bool record_reaches_past_end(const uint8_t *record) const {
        // As bytes_past_end: an empty entry has no bytes to lie anywhere.
        const uint32_t size = read_be32(record + kRecordSize);
        return data_.kind == DataKind::regular && size != 0 &&
               uint64_t(read_be32(record + kRecordDataOffset)) + size > data_.size;
    }

    std::string table_path_;
    uint64_t table_size_ = 0;
    std::vector<uint8_t> table_;
    DataFile data_;
    std::vector<uint8_t> past_end_records_; // with Keep::past_end: those records, whole
    std::vector<uint32_t> past_end_positions_;
};

// The bind data file's path for a table path (the table path with ".dat" for its final
// ".tbl", by the archive's own rule), as spelled on disk. False when the table path has
// no such ending or its data path would not fit in MAX_PATH bytes, as for the plug-in.
bool data_file_for(const std::string &table, std::filesystem::path *data);

// Opens an archive's files for a command that reads them itself; false after a message
// naming the cause (a table that cannot be read, a data file that is missing, a folder,
// not a regular file or unreadable; with `need_data`, a table name without a data path).
bool open_archive_files(const std::string &table, ArchiveOnDisk *disk, bool need_data,
                        ArchiveOnDisk::Keep keep = ArchiveOnDisk::Keep::table);

// Takes the lock on the archive of a table path, shared for a reader, exclusive for a
// writer (`write`), after completing or undoing a change a killed run left (said so);
// false after a message naming the cause. A path with no data path has nothing to lock.
bool lock_archive(const std::string &table, ArchiveLock *lock, bool write);

// Looks at the data file of a table path (the table path with ".dat" for its final
// ".tbl", by the archive's own rule), as spelled on disk.
DataFile data_file_of(const std::string &table_path);

// The plug-ins, the plug-in that takes the archive, its listing and the archive's files,
// for list and extract; false after a message naming the cause (a table that cannot be
// read, a data file that is missing, a folder, not a regular file or unreadable, no
// plug-in that takes it). The archive is read under its shared lock, after a change a
// killed run left was completed or undone.
struct OpenArchive {
    ArchiveLock lock; // shared, while the archive is read
    PluginSet plugins;
    const host::Plugin *plugin = nullptr;
    Listing listing;
    ArchiveOnDisk disk;
};
bool open_archive(const Options &options, const std::string &archive, OpenArchive *out,
                  ArchiveOnDisk::Keep keep = ArchiveOnDisk::Keep::table);

// Which entries the words a user typed select, in table order: @POSITION (where the
// record starts in the table), a wildcard pattern (* ? [...]), or a name (as UTF-8 text
// with %HH escapes, or the stored bytes typed directly). A name or pattern matches
// exactly first, and without regard to case only when no entry matches exactly; the
// same rule for names to extract, names to leave out and names to replace.
class Selection {
public:
    Selection(std::vector<std::string> stored, std::vector<uint32_t> positions, NameEncoding enc);
    static Selection of(const ArchiveOnDisk &disk, NameEncoding enc);

    const std::string &display(size_t i) const { return display_[i]; }
    size_t size() const { return stored_.size(); }

    // The entries a word selects (`typed` as given, `text` the same as UTF-8); when none,
    // `why` says so ("no entry of that name in the bind table", "no record starts at that
    // position ...").
    std::vector<size_t> find(const std::string &typed, const std::string &text, std::string *why) const;

    // Marks what a word selects; false after a message when it selects nothing.
    bool select(const std::string &typed, const std::string &text);
    void exclude(const std::string &typed, const std::string &text);
    void select_all() { chosen_.assign(stored_.size(), true); }
    std::vector<size_t> chosen() const;

private:
    std::vector<std::string> stored_;
    std::vector<uint32_t> positions_;
    NameEncoding enc_;
    std::vector<std::string> display_;
    std::vector<bool> chosen_;
    std::set<size_t> excluded_;
};

// One judgement of an archive's names, shared by pack (which refuses what it finds, or
// only notes names alike when they are an original archive's) and verify (which reports
// hazards as problems and names alike as notes): so what pack writes, verify passes.
struct NameFinding {
    size_t index;     // the entry, in the order given
    bool hazard;      // no file can safely have this name (NameHazard); otherwise it is alike another
    std::string rule; // "is a device name on Windows; ...", "differs only in case from A.TXT; ..."
};
// `stored` are the names' bytes; `shown(i)` names entry i in a message.
std::vector<NameFinding> judge_names(const std::vector<std::string> &stored,
                                     const std::function<std::string(size_t)> &shown);

// Whether an entry of `size` bytes can start at byte `start` of a data file (both fields
// are unsigned 32-bit): empty when it can, else the rule it breaks, to follow the entry's
// name ("is 4,294,967,296 bytes; an entry holds at most 4 GiB - 1 (...)", "would start at
// byte ... of the data file; data offsets must be below 4 GiB (...)").
std::string field_limit_breach(uint64_t start, uint64_t size);

// A leaf without its extension.
std::string stem_of(const std::string &name);

// Hands out output names: the wanted one when no earlier entry took it (as the file
// system compares names), else the first free NAME_2, NAME_3, ...
class NameBook {
public:
    explicit NameBook(bool ignores_case) : ignores_case_(ignores_case) {}
    std::string key(const std::string &leaf) const;
    bool take(const std::string &leaf) { return taken_.insert(key(leaf)).second; }
    std::string take_distinct(const std::string &leaf);

private:
    bool ignores_case_;
    std::set<std::string> taken_;
};

// The leaf under which extract writes an entry of this display name: the name, with
// characters the file system cannot hold there as %HH escapes, or "@POSITION" when empty.
std::string entry_leaf(const std::string &display, uint32_t position);

// Gives each wanted leaf, in order, the name it is written under: the wanted one when no
// earlier entry took it (as the file system compares names: `book`), otherwise the first
// free NAME_2, NAME_3, ..., handed out after every wanted name is taken, so that an
// entry's own name never goes to another.
std::vector<std::string> assign_leaves(const std::vector<std::string> &wanted, NameBook *book);

// The output-name rule of extract (without --convert), for entries in table order:
// entry_leaf of each, then assign_leaves in a folder that ignores case or not. Whatever
// shows or finds extracted files by name (pack --manifest, a mount) uses this.
std::vector<std::string> extract_leaves(const std::vector<std::string> &display, const std::vector<uint32_t> &positions,
                                        bool ignores_case);

} // namespace spihost

#endif
