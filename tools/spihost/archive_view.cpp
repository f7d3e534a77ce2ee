#include "tools/spihost/archive_view.h"

#include <cstdio>
#include <cstring>

#include "archive/bind_table.h"
#include "tools/spihost/files.h"
#include "tools/spihost/messages.h"

namespace fs = std::filesystem;

namespace spihost {

namespace {

// Splits UTF-8 text into characters (a malformed byte counts as one).
std::vector<uint32_t> characters(const std::string &s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
        if (i + n > s.size()) n = 1;
        uint32_t c = n == 1 ? b : (b & (0x7F >> n));
        for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(c);
        i += n;
    }
    return out;
}

uint32_t fold(uint32_t c, bool on) { return (on && c >= 'A' && c <= 'Z') ? c + 32 : c; }

bool match_from(const std::vector<uint32_t> &p, size_t pi, const std::vector<uint32_t> &t, size_t ti, bool f) {
    while (pi < p.size()) {
        if (p[pi] == '*') {
            while (pi < p.size() && p[pi] == '*') ++pi;
            if (pi == p.size()) return true;
            for (size_t k = ti; k <= t.size(); ++k)
                if (match_from(p, pi, t, k, f)) return true;
            return false;
        }
        if (ti == t.size()) return false;
        if (p[pi] == '?') {
            ++pi, ++ti;
            continue;
        }
        if (p[pi] == '[') {
            size_t k = pi + 1;
            bool negate = false;
            if (k < p.size() && (p[k] == '!' || p[k] == '^')) negate = true, ++k;
            bool found = false;
            const size_t first = k;
            while (k < p.size() && (p[k] != ']' || k == first)) {
                if (k + 2 < p.size() && p[k + 1] == '-' && p[k + 2] != ']') {
                    if (fold(t[ti], f) >= fold(p[k], f) && fold(t[ti], f) <= fold(p[k + 2], f)) found = true;
                    k += 3;
                } else {
                    if (fold(t[ti], f) == fold(p[k], f)) found = true;
                    ++k;
                }
            }
            if (k < p.size()) { // a closed set
                if (found == negate) return false;
                pi = k + 1, ++ti;
                continue;
            }
            // An unclosed '[' is an ordinary character.
        }
        if (fold(p[pi], f) != fold(t[ti], f)) return false;
        ++pi, ++ti;
    }
    return ti == t.size();
}

bool read_listing(const host::Plugin &plugin, const std::string &archive, Listing *listing) {
    HLOCAL list = nullptr;
    const spi_result r =
        plugin.get<spi_GetArchiveInfo>("GetArchiveInfo")(plugin_path(archive).c_str(), 0, 0, &list);
    if (r != SPI_OK) {
        uint64_t size = 0;
        if (r == SPI_NOT_SUPPORTED && file_size(archive, &size) && size >> 32)
            say(archive + ": cannot list: the table is " + with_commas(size) +
                " bytes; the archive plug-in reads tables under 4 GiB");
        else
            say(archive + ": cannot list: " + host::result_meaning(r));
        return false;
    }
    listing->block.reset(new host::BlockView(list));
    const size_t room = listing->block->size() / sizeof(spi_entry_info);
    listing->entries = reinterpret_cast<const spi_entry_info *>(listing->block->data());
    size_t n = 0;
    while (n < room && listing->entries[n].method[0] != 0) ++n;
    listing->count = n;
    return true;
}

} // namespace

std::string Listing::stored(size_t i) const {
    const char *name = entries[i].file_name;
    return std::string(name, strnlen(name, sizeof entries[i].file_name));
}

bool read_table_facts(const std::string &archive, TableFacts *facts) {
    std::string reason;
    if (!read_file(archive, &facts->table, &reason)) {
        say("cannot read " + archive + ": " + reason);
        return false;
    }
    char data[MAX_PATH];
    if (!data_path_for(plugin_path(archive).c_str(), data)) return true;
    WIN32_FIND_DATAA found;
    std::memset(&found, 0, sizeof found);
    const HANDLE h = FindFirstFileA(data, &found);
    if (h == INVALID_HANDLE_VALUE) return true;
    FindClose(h);
    facts->data_found = true;
    facts->data_size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    // The name as the folder holds it (a disc copy may spell it in upper case).
    const size_t cut = archive.find_last_of(path_separator() == '\\' ? "/\\" : "/");
    const std::string folder = cut == std::string::npos ? std::string() : archive.substr(0, cut + 1);
#if defined(_WIN32)
    char shown_name[MAX_PATH];
    data_path_for(archive.c_str(), shown_name); // the UTF-8 spelling, for messages and identity
    facts->data_path = shown_name;
    facts->data_name = facts->data_path.substr(cut == std::string::npos ? 0 : cut + 1);
#else
    facts->data_name = found.cFileName;
    facts->data_path = folder + facts->data_name;
#endif
    return true;
}

bool report_table_tail(const std::string &archive, uint64_t table_size) {
    const size_t extra = static_cast<size_t>(table_size % kTableRecordSize);
    if (extra == 0) return false;
    say(archive + ": its last " + count_of(extra, "byte is", "bytes are") + " not a whole " +
        std::to_string(kTableRecordSize) + "-byte record and are left out");
    return true;
}

bool open_archive(const Options &options, const std::string &archive, PluginSet *set, const host::Plugin **plugin,
                  Listing *listing) {
    if (!load_plugins(options, set)) return false;
    *plugin = plugin_for(*set, archive, "GetArchiveInfo", "an archive");
    return *plugin && read_listing(**plugin, archive, listing);
}

bool data_file_for(const std::string &table, fs::path *data) {
    char buffer[MAX_PATH];
    if (!data_path_for(table.c_str(), buffer)) return false;
    *data = existing_spelling(path_from_text(buffer));
    return true;
}

Selection::Selection(const Listing &listing, NameEncoding enc) : listing_(listing), enc_(enc) {
    display_.reserve(listing.count);
    for (size_t i = 0; i < listing.count; ++i) display_.push_back(stored_to_display(listing.stored(i), enc));
    chosen_.assign(listing.count, false);
}

bool Selection::select(const std::string &typed, const std::string &text) {
    std::vector<size_t> hits = find(typed, text, true);
    if (hits.empty()) {
        say(text + ": no entry of that name in the bind table");
        return false;
    }
    for (const size_t i : hits) chosen_[i] = true;
    return true;
}

void Selection::exclude(const std::string &typed, const std::string &text) {
    for (const size_t i : find(typed, text, false)) excluded_.insert(i);
}

std::vector<size_t> Selection::chosen() {
    std::vector<size_t> out;
    for (size_t i = 0; i < listing_.count; ++i)
        if (chosen_[i] && !excluded_.count(i)) out.push_back(i);
    return out;
}

std::vector<size_t> Selection::find(const std::string &typed, const std::string &text, bool fold_when_none) {
    std::vector<size_t> hits;
    if (text.size() > 1 && text[0] == '@' && text.find_first_not_of("0123456789", 1) == std::string::npos) {
        const unsigned long position = std::strtoul(text.c_str() + 1, nullptr, 10);
        for (size_t i = 0; i < listing_.count; ++i)
            if (listing_.entries[i].position == position) hits.push_back(i);
        return hits;
    }
    if (has_wildcards(text)) {
        for (const bool fold : {false, true}) {
            if (fold && !fold_when_none) break;
            for (size_t i = 0; i < listing_.count; ++i)
                if (wildcard_match(text, display_[i], fold)) hits.push_back(i);
            if (!hits.empty()) break;
        }
        return hits;
    }
    // The exact name: as text, or as the stored bytes typed directly.
    std::string from_text;
    const bool has_text = display_to_stored(text, enc_, &from_text);
    for (size_t i = 0; i < listing_.count; ++i) {
        const std::string stored = listing_.stored(i);
        if ((has_text && stored == from_text) || stored == typed) hits.push_back(i);
    }
    if (!hits.empty() || !fold_when_none) return hits;
    const std::string want = ascii_folded(has_text ? stored_to_display(from_text, enc_) : text);
    for (size_t i = 0; i < listing_.count; ++i)
        if (ascii_folded(display_[i]) == want) hits.push_back(i);
    return hits;
}

bool has_wildcards(const std::string &word) { return word.find_first_of("*?[") != std::string::npos; }

bool wildcard_match(const std::string &pattern, const std::string &text, bool fold_case) {
    return match_from(characters(pattern), 0, characters(text), 0, fold_case);
}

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

std::string numbered(const std::string &leaf, unsigned n) {
    const size_t dot = leaf.rfind('.');
    const std::string suffix = "_" + std::to_string(n);
    if (dot == std::string::npos || dot == 0) return leaf + suffix;
    return leaf.substr(0, dot) + suffix + leaf.substr(dot);
}

std::string stem_of(const std::string &name) {
    const size_t dot = name.rfind('.');
    return (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
}

std::string NameBook::key(const std::string &leaf) const { return ignores_case_ ? case_key(leaf) : leaf; }

std::string NameBook::take_distinct(const std::string &leaf) {
    for (unsigned n = 2;; ++n) {
        const std::string candidate = numbered(leaf, n);
        if (take(candidate)) return candidate;
    }
}

std::string entry_leaf(const std::string &display, uint32_t position) {
    const std::string leaf = file_system_leaf(display);
    return leaf.empty() ? "@" + std::to_string(position) : leaf;
}

std::vector<std::string> assign_leaves(const std::vector<std::string> &wanted, NameBook *book) {
    std::vector<std::string> out = wanted;
    std::vector<size_t> later;
    for (size_t k = 0; k < out.size(); ++k)
        if (!book->take(out[k])) later.push_back(k);
    for (const size_t k : later) out[k] = book->take_distinct(out[k]);
    return out;
}

} // namespace spihost
