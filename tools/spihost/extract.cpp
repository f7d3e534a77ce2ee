// spihost extract: entries of a bind archive through the archive plug-in's exports,
// written as files (or to standard output), pictures optionally converted to PNG.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "archive/bind_table.h"
#include "frame/spi_abi.h"
#include "tools/host/plugin_library.h"
#include "tools/spihost/archive_view.h"
#include "tools/spihost/batch.h"
#include "tools/spihost/commands.h"
#include "tools/spihost/files.h"
#include "tools/spihost/picture_files.h"

namespace spihost {

namespace {

// Help text passed to read_command_words; the option reading below follows it.
const char kExtractHelp[] =
    "usage: spihost extract [OPTIONS] [--] ARCHIVE [NAME | PATTERN | @POSITION]...\n"
    "\n"
    "Extracts every entry of a bind archive, or the selected ones, into DIR (default: the\n"
    "current folder; created if missing). A NAME is matched exactly as typed (UTF-8 or\n"
    "your locale's encoding, the %HH escapes of 'list', or the stored bytes), and without\n"
    "regard to case only when no entry has the exact name; every entry that matches is\n"
    "extracted. A PATTERN holds * ? or [...]. @POSITION names the entry whose record\n"
    "starts at that position of the table (as 'list' shows it).\n"
    "\n"
    "Files are written under their names as UTF-8 text; characters the file system cannot\n"
    "hold there are written as %HH. A file already there is replaced (a link is replaced,\n"
    "never written through). Entries that would land on one name all arrive: later ones\n"
    "get NAME_2 and so on, with a warning. The archive's own files are never written over.\n"
    "\n"
    "  -C DIR                 the folder to extract into\n"
    "  --convert              entries that a picture plug-in takes are decoded and written\n"
    "                         as PNG (NAME.b16 becomes NAME.png); the rest as they are\n"
    "  -j N                   with --convert: N pictures at a time (default: one per\n"
    "                         processor); the files, messages and status are the same\n"
    "  -k, --keep-old-files   keep files that are already there, and count them\n"
    "  -O, --to-stdout        write the selected entries' bytes to standard output\n"
    "  -x PATTERN             leave out the entries that match (exactly, or without\n"
    "                         regard to case when none matches exactly, as NAMEs)\n"
    "  -T FILE                read names or patterns from FILE, one a line ('-': stdin)\n"
    "  -v                     name each file as it is written\n"
    "  -q                     no progress bar and no summary\n"
    "  --name-encoding raw    names as the bytes stored, without decoding\n"
    "\n"
    "A write error (disk full, permission) stops at once, removing what that entry left.\n"
    "Entries that reach past the end of the data file are extracted with zeros for the\n"
    "missing bytes and reported; the exit status is then 1.\n";

// One planned output per chosen entry. Index points into the listing, and picture is null when the
// entry is written as it is.
struct Planned {
    size_t index;
    std::string leaf;         // written as it is
    std::string picture_leaf; // --convert: the PNG's name, when a picture plug-in takes it
    const host::Plugin *picture = nullptr;
};

// Words of a -T file, one a line.
bool read_name_file(const std::string &path, std::vector<std::string> *names) {
    // "-" reads standard input to its end. Any other path is read whole, up to kLargestTable
    // bytes, and a failed read stops the command.
    std::vector<uint8_t> bytes;
    std::string reason;
    if (path == "-") {
        int c;
        while ((c = std::getchar()) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    } else if (!read_whole(path_from_text(path), kLargestTable, &bytes, &reason)) {
        say("cannot read " + path + ": " + reason);
        return false;
    }
    // A leading UTF-8 byte order mark is dropped so it does not become part of the first name.
    static const uint8_t kByteOrderMark[] = {0xEF, 0xBB, 0xBF}; // an editor's UTF-8 mark is no part of a name
    if (bytes.size() >= 3 && std::equal(kByteOrderMark, kByteOrderMark + 3, bytes.begin()))
        bytes.erase(bytes.begin(), bytes.begin() + 3);
    std::string line;
    // The loop runs to i == size so that a last line without a newline is still kept. Trailing
    // carriage returns and empty lines are dropped: "a\r\n\nb" gives "a" and "b".
    for (size_t i = 0; i <= bytes.size(); ++i) {
        if (i == bytes.size() || bytes[i] == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) names->push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(bytes[i]);
        }
    }
    return true;
}

} // namespace

// Reads words, opens the archive, selects entries, plans every output name, and only then fetches
// and writes. Pictures may be decoded on several threads, but every message and write happens in
// entry order.
int run_extract(Options options, const std::vector<std::string> &all) {
    std::string folder = ".";
    bool convert = false, keep_old = false, to_stdout = false;
    unsigned jobs = default_jobs();
    std::vector<std::string> inputs, excludes, name_files;
    const int read = read_command_words(all, "extract", kExtractHelp, &options, &inputs, [&](const std::string &w, Words *words) {
        std::string value;
        // The four options that take a value share one read. -j is also checked, and -x and -T may
        // be given several times.
        if (w == "-C" || w == "-x" || w == "-T" || w == "-j") {
            if (!words->value(w, &value)) return -1;
            if (w == "-j" && !parse_jobs(value, &jobs)) {
                usage_error("-j " + value + ": the number of pictures at a time is a whole number from 1 to 256");
                return -1;
            }
            if (w == "-C") folder = value;
            if (w == "-x") excludes.push_back(value);
            if (w == "-T") name_files.push_back(value);
        } else if (w == "--convert") {
            convert = true;
        } else if (w == "-k" || w == "--keep-old-files") {
            keep_old = true;
        } else if (w == "-O" || w == "--to-stdout") {
            to_stdout = true;
        } else {
            return 0;
        }
        return 1;
    });
    if (read != kReadOn) return read;
    if (inputs.empty()) return usage_error("needs an archive");
    // -O writes raw bytes, so --convert cannot apply to it.
    if (to_stdout && convert) return usage_error("-O writes the entries as they are; it does not take --convert");
    // The first word is the archive, and the rest select entries. Names from -T files are added
    // after them.
    const std::string archive = inputs[0];
    std::vector<std::string> selectors(inputs.begin() + 1, inputs.end());
    for (const std::string &file : name_files)
        if (!read_name_file(file, &selectors)) return kExitFailed;

    OpenArchive open;
    if (!open_archive(options, archive, &open)) return kExitFailed;
    const Listing &listing = open.listing;
    const ArchiveOnDisk &disk = open.disk;

    bool failed = false;
    // Trailing bytes make the status fail, but the entries are still extracted.
    if (disk.trailing_bytes()) {
        say(archive + ": " + disk.trailing_text() + " and are left out");
        failed = true;
    }
    // The plug-in's listing and the table read from disk must agree in count, because indexes are
    // shared between them below.
    if (listing.count() != disk.count()) return failure(archive + ": the table changed while it was being read");
    Selection selection = Selection::of(disk, options.names); // the names the plug-in lists
    // With no selectors every entry is chosen, and -x can still leave some out.
    if (selectors.empty()) selection.select_all();
    for (const std::string &s : selectors)
        if (!selection.select(s, locale_to_utf8(s))) failed = true;
    for (const std::string &x : excludes) selection.exclude(x, locale_to_utf8(x));
    const std::vector<size_t> chosen = selection.chosen();

    std::string reason;
    // The folder is made, and leftovers cleared, only when something is to be written to it.
    if (!to_stdout && !chosen.empty() && !make_folders(folder, &reason)) {
        say("cannot create the folder " + folder + ": " + reason);
        return kExitFailed;
    }
    // What a killed run left in the folder goes (files no running spihost holds).
    if (!to_stdout && !chosen.empty()) remove_leftovers(path_from_text(folder));

    // Output names, decided before anything is written: the first entry of a name keeps
    // it, later ones get a distinct name (none to decide for standard output).
    std::vector<Planned> plan;
    plan.reserve(chosen.size());
    // Names clash without regard to case when the folder ignores case. Standard output needs no
    // names at all.
    NameBook book(!to_stdout && folder_ignores_case(folder));
    std::vector<std::string> wanted;
    for (const size_t i : chosen) {
        Planned p{i, entry_leaf(selection.display(i), listing.entries[i].position), std::string(), nullptr};
        if (convert) {
            static const std::vector<uint8_t> nothing;
            // No bytes are given here, so the pick rests on the stored name and the GetPicture
            // export alone.
            p.picture = open.plugins.pick_for_memory(listing.stored(i), nothing, "GetPicture");
            // "NAME.b16" becomes "NAME.png" through stem_of.
            if (p.picture) p.picture_leaf = stem_of(p.leaf) + ".png";
        }
        // Each entry's wanted name is the one it will actually be written under: the PNG name for
        // a picture, the entry's own name otherwise.
        wanted.push_back(p.picture ? p.picture_leaf : p.leaf);
        plan.push_back(p);
    }
    if (!to_stdout) {
        // Wanted names are assigned in order, so the first entry keeps a name and later ones get
        // the distinct name chosen by assign_leaves.
        const std::vector<std::string> given = assign_leaves(wanted, &book);
        for (size_t k = 0; k < plan.size(); ++k) {
            if (given[k] == wanted[k]) continue;
            Planned &p = plan[k];
            say("warning: " + selection.display(p.index) + " (@" + std::to_string(listing.entries[p.index].position) +
                ") is written as " + given[k] + ": an earlier entry is written as " + wanted[k]);
            (p.picture ? p.picture_leaf : p.leaf) = given[k];
        }
    }

    // The archive's own files are never written over, in any spelling.
    std::vector<FileIdentity> protect;
    // Both the archive and its data file are protected; an empty data path is skipped.
    for (const std::string &own : {archive, disk.data().path})
        if (!own.empty()) protect.push_back(file_identity(own, true));

    auto get_file = open.plugin->get<spi_GetFile>("GetFile");
    const std::string table_name = leaf_of(archive);
    // The archive's path in the form the plug-in is given, worked out once for every fetch.
    const std::string ansi_archive = plugin_path(archive);
    size_t written = 0, pictures = 0, kept = 0;
    bool stopped = false;

    // Each entry's bytes from the plug-in and, for a picture, its PNG: the work that may
    // run on several threads (the plug-ins keep nothing between calls). Everything seen
    // is done below, in order.
    struct Fetched {
        spi_result result = SPI_OK;
        std::unique_ptr<host::BlockView> bytes;
        spi_result decoded = SPI_OK; // the picture plug-in's answer
        std::vector<uint8_t> png;    // empty when the picture was not decoded
    };
    // Read by fetch, so it is set at the pictures' count before the batch is built.
    unsigned picture_threads = 1; // each picture's own, set once the pictures are counted
    // The worker for plan slot k. It asks GetFile for the entry at its table position into memory,
    // then decodes a picture from those bytes with the SPI_FLAG_MEMORY_INPUT flag.
    auto fetch = [&](size_t k) {
        Fetched f;
        const Planned &p = plan[k];
        const spi_entry_info &e = listing.entries[p.index];
        HLOCAL block = nullptr;
        f.result = get_file(ansi_archive.c_str(), static_cast<spi_offset>(e.position), reinterpret_cast<char *>(&block),
                            SPI_FLAG_MEMORY_OUTPUT, nullptr, 0);
        if (f.result != SPI_OK) return f;
        f.bytes.reset(new host::BlockView(block));
        if (!p.picture) return f;
        // The decoder sees at most the listed size, even when the block is longer.
        const size_t size = std::min<size_t>(e.size, f.bytes->size());
        HLOCAL header = nullptr, pixels = nullptr;
        f.decoded = p.picture->get<spi_GetPicture>("GetPicture")(reinterpret_cast<const char *>(f.bytes->data()),
                                                                 static_cast<spi_offset>(size), SPI_FLAG_MEMORY_INPUT,
                                                                 &header, &pixels, nullptr, 0);
        if (f.decoded == SPI_OK) {
            const std::vector<uint8_t> header_bytes = host::take_block(header);
            const std::vector<uint8_t> pixel_bytes = host::take_block(pixels);
            Bitmap bitmap;
            // The PNG stays empty when the blocks do not form a usable bitmap. The loop reports
            // that as "no 24-bit bitmap".
            if (bitmap_from_blocks(header_bytes, pixel_bytes, &bitmap))
                f.png = encode_image(bitmap, ImageFormat::png, picture_threads);
        }
        return f;
    };
    // Only the pictures go to the threads, and the window of work ahead counts pictures:
    // counted in entries, a run of small entries between two pictures would leave one
    // picture at a time in the window. Other entries are fetched when their turn comes.
    const size_t no_rank = static_cast<size_t>(-1);
    // Maps plan slots to batch slots. For the kinds text, picture, text, picture, picture_at is
    // {1, 3} and rank is {none, 0, none, 1}.
    std::vector<size_t> picture_at, rank(plan.size(), no_rank);
    for (size_t k = 0; k < plan.size(); ++k)
        if (plan[k].picture) rank[k] = picture_at.size(), picture_at.push_back(k);
    picture_threads = threads_per_item(convert ? jobs : 1, picture_at.size());
    // Without --convert no entry has a picture, so the batch is empty and every entry is fetched
    // in the loop.
    OrderedBatch<Fetched> batch(picture_at.size(), convert ? jobs : 1, [&](size_t n) { return fetch(picture_at[n]); });
    // The progress bar is hidden with -q and with -O, where standard output holds the data.
    Progress progress(plan.size(), options.quiet || to_stdout);
    for (size_t k = 0; k < plan.size() && !stopped; ++k) {
        Planned &p = plan[k];
        const spi_entry_info &e = listing.entries[p.index];
        const std::string &name = selection.display(p.index);
        progress.step(k, name);

        // The record's name is decoded only for an entry that is damaged.
        if (p.index < disk.count() && disk.reaches_past_end(p.index)) {
            say(name + ": " + disk.past_end_text(disk.record(p.index)) + "; the rest is zeros");
            failed = true;
        }

        // Pictures come from the batch in rank order; other entries are fetched here on this
        // thread.
        Fetched fetched = rank[k] != no_rank ? batch.take(rank[k]) : fetch(k);
        const spi_result r = fetched.result;
        if (r != SPI_OK) {
            say("skipped " + name + ": " + host::result_meaning(r));
            failed = true;
            continue;
        }
        const host::BlockView &bytes = *fetched.bytes;
        // Clamped to the listed size, so an empty entry writes no bytes.
        const size_t size = std::min<size_t>(e.size, bytes.size()); // an empty entry comes as one zero byte

        if (to_stdout) {
            // A failed write to standard output stops the loop after this entry.
            if (!write_standard_output(bytes.data(), size)) {
                finish_standard_output();
                failed = stopped = true;
            }
            ++written;
            continue;
        }

        // Writes `data` as `leaf`; false when the run must stop.
        auto put = [&](const std::string &leaf, const void *data, size_t n, bool *done) {
            const std::string path = join_path(folder, leaf);
            std::string why;
            *done = false;
            switch (write_file(path, data, n, keep_old, protect, &why)) {
            case WriteResult::written:
                *done = true;
                if (options.verbose) say_raw("x " + path + "\n");
                return true;
            case WriteResult::kept:
                // Counted only with -k, because write_file is given keep_old.
                ++kept;
                return true;
            case WriteResult::protected_file:
                say("skipped " + name + ": " + path + " is the archive's own file");
                failed = true;
                return true;
            case WriteResult::failed:
                say("cannot write " + path + ": " + why);
                failed = true;
                return false;
            }
            return false;
        };

        bool done = false;
        if (p.picture) {
            const spi_result d = fetched.decoded;
            const std::vector<uint8_t> &encoded = fetched.png;
            if (!encoded.empty()) {
                if (!put(p.picture_leaf, encoded.data(), encoded.size(), &done)) break;
                if (done) ++pictures;
                // The raw bytes of a converted picture are not written as well.
                continue;
            }
            // Not decoded: written as it is, under its own name.
            if (!book.take(p.leaf)) p.leaf = book.take_distinct(p.leaf);
            say(name + ": cannot decode: " +
                (d != SPI_OK ? std::string(host::result_meaning(d)) : std::string("no 24-bit bitmap")) +
                "; written as it is as " + p.leaf);
            failed = true;
        }
        // Every entry that is not a converted picture is written here as it is. A false answer
        // ends the run with what was already written.
        if (!put(p.leaf, bytes.data(), size, &done)) break;
        if (done) ++written;
    }
    // The bar is cleared before the summary, so the two do not share a line.
    progress.clear();
    if (!options.quiet && !to_stdout) {
        std::string summary = table_name + ": " + count_of(written, "entry", "entries") + " written";
        if (convert) summary += ", " + count_of(pictures, "picture", "pictures") + " converted to PNG";
        // The folder is named only when it exists; nothing was made when no entry was chosen.
        if (is_directory(folder)) summary += ", into " + folder; // never a folder that was not made
        if (kept) summary += "; " + count_of(kept, "existing file", "existing files") + " kept";
        say_raw(summary + "\n");
    }
    flush_standard_output();
    // Any skipped, refused, damaged or unwritten entry gives kExitFailed.
    return failed ? kExitFailed : kExitOk;
}

} // namespace spihost
