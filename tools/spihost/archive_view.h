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
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "frame/spi_abi.h"
#include "tools/host/plugin_library.h"
#include "tools/spihost/names.h"
#include "tools/spihost/options.h"
#include "tools/spihost/plugin_set.h"

namespace spihost {

// The entries of an archive as GetArchiveInfo hands them over, read in place.
struct Listing {
    std::unique_ptr<host::BlockView> block;
    const spi_entry_info *entries = nullptr;
    size_t count = 0;

    std::string stored(size_t i) const;
};

// Loads the plug-ins, picks the one that takes the archive and lists its entries; false
// after a message.
bool open_archive(const Options &options, const std::string &archive, PluginSet *set, const host::Plugin **plugin,
                  Listing *listing);

// What reading the table itself tells: the bytes after the last whole record, and
// each entry's data offset (from the project's own record decoder).
struct TableFacts {
    std::vector<uint8_t> table;
    uint64_t data_size = 0;
    std::string data_name; // the data file's name, as found
    std::string data_path;
    bool data_found = false;
};

// Reads the table and looks for its data file; false after a message when the table
// cannot be read.
bool read_table_facts(const std::string &archive, TableFacts *facts);

// Reports what of the table lies beyond its last whole record; true when something does.
bool report_table_tail(const std::string &archive, uint64_t table_size);

// The bind data file's path for a table path (the table path with ".dat" for its final
// ".tbl", by the archive's own rule), as spelled on disk. False when the table path has
// no such ending or its data path would not fit in MAX_PATH bytes, as for the plug-in.
bool data_file_for(const std::string &table, std::filesystem::path *data);

// Which entries the words select, in table order. False after a message for every word
// that selects nothing.
class Selection {
public:
    Selection(const Listing &listing, NameEncoding enc);
    const std::string &display(size_t i) const { return display_[i]; }

    // `typed` is the word as given; `text` the same as UTF-8.
    bool select(const std::string &typed, const std::string &text);
    void exclude(const std::string &typed, const std::string &text);
    void select_all() { chosen_.assign(listing_.count, true); }
    std::vector<size_t> chosen();

private:
    std::vector<size_t> find(const std::string &typed, const std::string &text, bool fold_when_none);

    const Listing &listing_;
    NameEncoding enc_;
    std::vector<std::string> display_;
    std::vector<bool> chosen_;
    std::set<size_t> excluded_;
};

// Whether a word holds wildcard characters (* ? [).
bool has_wildcards(const std::string &word);
// Matches UTF-8 text against a pattern of * (any run), ? (one character) and [...] (one
// of a set, with ranges and a leading ! or ^ for "not"), character by character;
// `fold` compares the ASCII letters without regard to case.
bool wildcard_match(const std::string &pattern, const std::string &text, bool fold);

// The leaf under which a name is written: characters the file system cannot hold in
// their place become %HH escapes, so the file lands in the folder under a name that
// 'extract' takes back.
std::string file_system_leaf(const std::string &name);

// "NAME.EXT" -> "NAME_n.EXT".
std::string numbered(const std::string &leaf, unsigned n);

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

// The leaf under which extract writes an entry of this display name: its
// file_system_leaf, or "@POSITION" for an empty name.
std::string entry_leaf(const std::string &display, uint32_t position);

// Gives each wanted leaf, in order, the name it is written under: the wanted one when no
// earlier entry took it (as the file system compares names: `book`), otherwise the first
// free NAME_2, NAME_3, ..., handed out after every wanted name is taken, so that an
// entry's own name never goes to another. Whatever shows extracted files by name (the
// mount) uses this with extract.
std::vector<std::string> assign_leaves(const std::vector<std::string> &wanted, NameBook *book);

} // namespace spihost

#endif
