// spihost pack: a bind archive (a table of 19-byte records and the data file beside it)
// built from the files of a folder, with the archive's own record code.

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

const char kPackHelp[] =
    "usage: spihost pack DIR -o bindN.tbl [--manifest FILE] [--name-encoding cp932|raw]\n"
    "\n"
    "Builds a bind archive, bindN.tbl and bindN.dat, from the files of DIR: the entries'\n"
    "bytes lie in the data file in table order, without gaps. Without a manifest every\n"
    "file of DIR is packed (folders are left out), in the order of the names' stored\n"
    "bytes, with the file names, as they are, encoded in code page 932. Each name must\n"
    "come back unchanged when the archive is read (a base of at most 8 bytes, one dot,\n"
    "an extension of at most 3 bytes, no spaces), be safe as a file name everywhere (no\n"
    "\\ / : * ? \" < > | or control bytes, no device name such as CON) and not be alike\n"
    "another (the same, or the same but for case). A name that does not fit is reported\n"
    "with the rule it breaks and nothing is written: 'verify' passes what pack writes.\n"
    "Entries and data offsets must fit 32 bits (below 4 GiB).\n"
    "\n"
    "The archive is written to new files beside the target (its folder made if missing)\n"
    "that take its names at the end, after they are on the disk; a run that stops or\n"
    "fails leaves an earlier archive of that name as it was, or the next spihost run on\n"
    "it completes the change. Files of DIR must lie inside it: links that lead out are\n"
    "refused. An output that is one of the inputs is a usage error.\n"
    "\n"
    "  -o bindN.tbl      the table to write; the data file is named after it (.dat)\n"
    "  --manifest FILE   the entries from FILE, the output of 'spihost list --json':\n"
    "                    in its order, under its \"stored\" bytes (or its \"name\" when\n"
    "                    it has none; names alike are kept, with a note, when every\n"
    "                    entry gives its stored bytes), each from the file 'extract'\n"
    "                    wrote for it, or one of the same name but for case (as encode\n"
    "                    may write it); two such files for one entry are refused. Files\n"
    "                    of DIR not in it are left out and named. 'extract' and then\n"
    "                    'pack --manifest' give back an archive without gaps byte for byte\n"
    "  --name-encoding cp932|raw   how file names become stored names (default cp932)\n";

// One entry to pack, made from a folder file or a manifest row; offset is set only once the order
// is final, in the layout pass.
struct PackEntry {
    std::string shown;  // the name as people read it
    std::string stored; // its bytes in the record
    fs::path file;
    // Taken from the file by add, never from a manifest.
    uint64_t size = 0;
    uint32_t offset = 0;
};

// Whether a file name ends as a picture file that encode takes.
bool is_picture_file_name(const std::string &name) {
    // Folded so NAME.PNG counts too; a name that is only ".png" (size 4) does not.
    const std::string folded = ascii_folded(name);
    for (const char *ending : {".png", ".bmp"})
        if (folded.size() > 4 && folded.compare(folded.size() - 4, 4, ending) == 0) return true;
    return false;
}

// "A, B, C and 4 more".
std::string joined(const std::vector<std::string> &names, size_t most) {
    std::string out;
    // E.g. five names with most 3 give "A, B, C and 2 more".
    for (size_t i = 0; i < names.size() && i < most; ++i) out += (i ? ", " : "") + names[i];
    if (names.size() > most) out += " and " + std::to_string(names.size() - most) + " more";
    return out;
}

// The files of a folder that a manifest's entries come from: the one extract writes for
// the entry (its output-name rule, NAME_2.EXT for names alike included), or the file of
// the listed name, or one whose name reads back as the stored bytes, or the only file
// whose name differs from extract's only in case (encode may have written it). A name
// with no file, or with a second file alike that no entry takes (an older copy beside
// the edited one), is a problem: stale bytes are never packed in silence.
struct FolderMatch {
    std::vector<fs::path> files;       // per entry; empty when there is none
    std::vector<std::string> problems; // per entry
    std::set<fs::path> used;
};

// Indexes the folder three ways: by exact file name, by the stored bytes the name encodes to, and
// by case-folded name. Each entry then tries extract's name, the listed name, its stored bytes,
// and finally a single case-only match.
FolderMatch match_manifest_files(const fs::path &folder, const std::vector<PackEntry> &wanted, NameEncoding enc) {
    FolderMatch m;
    m.files.resize(wanted.size());
    m.problems.resize(wanted.size());
    std::map<std::string, fs::path> by_leaf, by_stored;
    std::map<std::string, std::vector<fs::path>> by_folded;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(folder, ec)) {
        if (e.is_directory(ec)) continue;
        const std::string leaf = text_from_path(e.path().filename());
        by_leaf[leaf] = e.path();
        std::string stored;
        // emplace keeps the first file when two names encode to the same bytes.
        if (display_to_stored(leaf, enc, &stored)) by_stored.emplace(stored, e.path());
        // Several files may share a folded name; alike returns them all, so later checks can see
        // duplicates.
        by_folded[ascii_folded(leaf)].push_back(e.path());
    }
    auto alike = [&](const std::string &leaf) {
        const auto it = by_folded.find(ascii_folded(leaf));
        return it == by_folded.end() ? std::vector<fs::path>() : it->second;
    };
    std::vector<std::string> displays;
    std::vector<uint32_t> positions;
    for (size_t i = 0; i < wanted.size(); ++i) {
        displays.push_back(stored_to_display(wanted[i].stored, enc));
        // Each position is the index times the record size, the offset its record would have in a
        // table of these entries, as extract_leaves takes it.
        positions.push_back(static_cast<uint32_t>(i * kTableRecordSize));
    }
    const std::vector<std::string> leaves = extract_leaves(displays, positions, folder_ignores_case(text_from_path(folder)));
    for (size_t i = 0; i < wanted.size(); ++i) {
        // An entry whose stored name failed is skipped here; run_pack has already given its
        // reason.
        if (wanted[i].stored.empty()) continue;
        fs::path &file = m.files[i];
        // The first hit wins: extract's name, then the shown name.
        for (const std::string &leaf : {leaves[i], wanted[i].shown})
            if (file.empty() && by_leaf.count(leaf)) file = by_leaf[leaf];
        if (file.empty() && by_stored.count(wanted[i].stored)) file = by_stored[wanted[i].stored];
        // A case-only match is taken only when exactly one file folds to extract's name; two or
        // more leave the entry without a file.
        if (file.empty() && alike(leaves[i]).size() == 1) file = alike(leaves[i])[0];
        if (!file.empty()) {
            m.used.insert(file);
            continue;
        }
        m.problems[i] = "no file for it in " + text_from_path(folder) + " (extract writes it as " + leaves[i] + ")";
        // A picture file of the same stem (any case) is named in the problem with the encode
        // command that would make the missing file.
        for (const char *ending : {".png", ".bmp"})
            for (const fs::path &picture : alike(stem_of(leaves[i]) + ending))
                m.problems[i] += "; " + text_from_path(picture.filename()) + " is there: encode it first (spihost encode " +
                                 text_from_path(picture) + " -o " + text_from_path(folder / path_from_text(leaves[i])) + ")";
    }
    // A second pass runs once used is complete. Only then is it known whether a file alike the
    // chosen one was taken by another entry; one no entry took refuses the run.
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (m.files[i].empty()) continue;
        for (const fs::path &other : alike(text_from_path(m.files[i].filename())))
            if (other != m.files[i] && !m.used.count(other))
                m.problems[i] = "the folder holds both " + text_from_path(m.files[i].filename()) + " and " +
                                text_from_path(other.filename()) +
                                " for it; remove the one that is not to be packed";
    }
    return m;
}

} // namespace

// Reads the options, gathers entries from the folder or a manifest, and collects every reason to
// refuse before anything is written. It then lays the entries out back to back, checks that no
// output is an input, and writes through a locked PackCommit.
int run_pack(Options options, const std::vector<std::string> &all) {
    std::string output, manifest;
    std::vector<std::string> inputs;
    const int read = read_command_words(all, "pack", kPackHelp, &options, &inputs, [&](const std::string &w, Words *words) {
        // Both options take a value; the option's name picks which string receives it.
        if (w == "-o" || w == "--manifest") return words->value(w, w == "-o" ? &output : &manifest) ? 1 : -1;
        return 0;
    });
    if (read != kReadOn) return read;
    const NameEncoding encoding = options.names;
    if (inputs.size() != 1) return usage_error("takes one folder");
    if (output.empty()) return usage_error("needs the table to write: -o bindN.tbl");
    fs::path data_path;
    if (!data_file_for(output, &data_path))
        return usage_error(output + " cannot name a data file (a table's name ends in .tbl)");
    const fs::path table_path = path_from_text(output);
    const fs::path folder = path_from_text(inputs[0]);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return failure(inputs[0] + ": is not a folder");
    // Entries come only from inside the folder: links are followed only where they stay in.
    const fs::path inside = fs::canonical(folder, ec);
    if (ec) return failure(inputs[0] + ": cannot be read: " + ec.message());

    // The files of the folder (folders in it, and spihost's own files, are left out).
    std::vector<fs::path> present;
    for (const auto &e : fs::directory_iterator(folder, ec)) {
        // spihost's own files are skipped first, so they are neither packed nor listed as left
        // out.
        if (is_spihost_file(text_from_path(e.path().filename()))) continue;
        if (e.is_directory(ec)) {
            // The note is given only without a manifest; with one, the manifest alone decides what
            // is packed.
            if (manifest.empty()) say("note: " + text_from_path(e.path()) + " is a folder and is left out");
            continue;
        }
        present.push_back(e.path());
    }
    if (ec) return failure(inputs[0] + ": cannot be read: " + ec.message());
    // Sorted paths give a fixed starting order; without a manifest the final order is by stored
    // bytes.
    std::sort(present.begin(), present.end());

    std::vector<std::string> reasons;
    std::vector<PackEntry> entries;
    bool original_names = false; // the stored names of an existing archive, from its listing
    // Each candidate is checked in turn: that its name fits a record, that it has a file, that it
    // stays inside the folder, and that it is a regular file with a size. The first failure
    // becomes a reason; only an entry that passes all is kept.
    auto add = [&](PackEntry e) {
        const RecordNameFit fit =
            check_record_name(reinterpret_cast<const uint8_t *>(e.stored.data()), e.stored.size(), nullptr);
        std::string error;
        fs::path resolved;
        std::error_code link;
        const bool is_link = !e.file.empty() && fs::is_symlink(fs::symlink_status(e.file, link));
        if (fit != RecordNameFit::fits) {
            reasons.push_back(e.shown + ": cannot be stored in a table record: " + record_name_rule(fit));
        } else if (e.file.empty()) {
            return; // its reason is given
        } else if (!lies_inside(inside, e.file, &resolved)) {
            reasons.push_back(text_from_path(e.file) + ": " +
                              (is_link ? "is a symbolic link to a file outside " : "leads outside through a link: not in ") +
                              inputs[0] + "; it is not packed");
        } else if (!regular_file_size(resolved.empty() ? e.file : (e.file = resolved), &e.size, &error)) {
            reasons.push_back(text_from_path(e.file) + ": " + error);
        } else {
            if (is_link)
                say("note: " + e.shown + ": is a link to " + text_from_path(resolved.lexically_relative(inside)) + " in " +
                    inputs[0] + "; that file is packed");
            entries.push_back(std::move(e));
        }
    };

    std::vector<fs::path> read_too; // inputs besides the entries' files
    if (manifest.empty()) {
        for (const fs::path &file : present) {
            PackEntry e;
            e.shown = text_from_path(file.filename());
            e.file = file;
            std::string why;
            // A real file's name is taken as it is: %HH in it is no escape.
            if (!display_to_stored(e.shown, encoding, &e.stored, &why, false)) {
                // A name with a character code page 932 lacks is refused by name, and its file is
                // not added.
                reasons.push_back(e.shown + ": " + why);
                continue;
            }
            if (is_picture_file_name(e.shown))
                say("note: " + e.shown + " is packed as it is, a picture file; 'spihost encode' makes it a B16 picture");
            add(std::move(e));
        }
        // std::string orders the bytes as unsigned values; stable_sort keeps equal stored names in
        // their path order.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const PackEntry &a, const PackEntry &b) { return a.stored < b.stored; });
    } else {
        std::string error;
        std::vector<uint8_t> bytes;
        const fs::path manifest_path = path_from_text(manifest);
        // At most 256 MiB (256 << 20 bytes) of manifest is read.
        if (!read_whole(manifest_path, 256u << 20, &bytes, &error)) return failure(manifest + ": " + error);
        // Kept among the inputs so that an output on the manifest's own path is caught as a clash
        // below.
        read_too.push_back(manifest_path);
        std::vector<ManifestEntry> listed;
        if (!read_manifest(std::string(bytes.begin(), bytes.end()), &listed, &error))
            return failure(manifest + ": " + error);
        // Names alike are tolerated only when every row carries its stored bytes; an empty
        // manifest does not count.
        original_names = !listed.empty() && std::all_of(listed.begin(), listed.end(),
                                                        [](const ManifestEntry &m) { return m.has_stored; });
        std::vector<PackEntry> wanted;
        for (size_t i = 0; i < listed.size(); ++i) {
            PackEntry e;
            e.shown = listed[i].name;
            // A name is the name of a file of the folder, never a path out of it.
            const std::string &name = listed[i].name;
            const fs::path as_path = path_from_text(name);
            bool parent = false;
            // A ".." component anywhere in the name marks it as reaching outside.
            for (const fs::path &part : as_path) parent = parent || part == "..";
            if (name.find('\0') != std::string::npos) {
                std::string shown;
                // Each NUL is shown as %00 so the message stays printable.
                for (const char c : name) shown += c == '\0' ? std::string("%00") : std::string(1, c);
                reasons.push_back(manifest + ": " + shown + ": holds a NUL byte, which no file name has");
                continue;
            }
            if (as_path.is_absolute() || as_path.has_root_name() || as_path.has_root_directory()) {
                reasons.push_back(manifest + ": " + name + ": is not a name inside " + inputs[0] + " (an absolute path)");
                continue;
            }
            if (parent) {
                reasons.push_back(manifest + ": " + name + ": reaches outside " + inputs[0] + " (..)");
                continue;
            }
            std::string why;
            if (listed[i].has_stored) {
                e.stored = listed[i].stored;
            } else if (!display_to_stored(listed[i].name, encoding, &e.stored, &why)) {
                reasons.push_back(listed[i].name + ": " + why);
                e.stored.clear();
            }
            // An empty row with no other reason gets its own reason. Either way the entry stays in
            // wanted with empty bytes and is skipped when matching and adding.
            if (e.stored.empty() && why.empty())
                reasons.push_back(manifest + ": entry " + std::to_string(i + 1) +
                                  " has an empty name, which no table record can hold");
            wanted.push_back(std::move(e));
        }
        // Matching runs only after all rows are read, so extract's numbering of names alike sees
        // every entry.
        const FolderMatch match = match_manifest_files(folder, wanted, encoding);
        for (size_t i = 0; i < wanted.size(); ++i) {
            if (wanted[i].stored.empty()) continue;
            // A problem alone refuses the run; add still runs, and for an entry with no file it
            // returns without a second reason.
            if (!match.problems[i].empty()) reasons.push_back(wanted[i].shown + ": " + match.problems[i]);
            wanted[i].file = match.files[i];
            add(std::move(wanted[i]));
        }
        std::vector<std::string> left_out;
        for (const fs::path &p : present)
            if (!match.used.count(p) && p != manifest_path) left_out.push_back(text_from_path(p.filename()));
        if (!left_out.empty())
            say("note: " + count_of(left_out.size(), "file", "files") + " of " + inputs[0] +
                " not in the manifest " + (left_out.size() == 1 ? "is" : "are") + " left out: " + joined(left_out, 10));
    }

    // One judgement with verify: names no file can safely have are refused; names alike
    // are kept only as an original archive has them (noted, as verify notes them).
    std::vector<std::string> stored;
    for (const PackEntry &e : entries) stored.push_back(e.stored);
    // verify's name rules are applied to the final list. A hazard always refuses; a likeness
    // refuses unless every manifest row gave its stored bytes.
    for (const NameFinding &f : judge_names(stored, [&](size_t i) { return entries[i].shown; })) {
        const std::string text = entries[f.index].shown + ": " + f.rule;
        if (f.hazard || !original_names)
            reasons.push_back(text);
        else
            say("note: " + text + "; kept as the manifest has it");
    }

    // Entries follow each other without gaps; each offset and size must fit 32 bits.
    uint64_t end = 0;
    // Offsets run back to back in final order, e.g. sizes 10, 0, 5 get offsets 0, 10, 10 and end
    // 15. The cast is used only when no breach was found, since any reason stops the run below.
    for (PackEntry &e : entries) {
        const std::string breach = field_limit_breach(end, e.size);
        if (!breach.empty()) reasons.push_back(e.shown + ": " + breach);
        e.offset = static_cast<uint32_t>(end);
        end += e.size;
    }
    // Every problem found so far is reported together, before any file is created.
    if (!reasons.empty()) return refuse(reasons, "nothing was written");

    // An output that is an input is a usage error, as in every command.
    std::vector<std::string> clashes;
    // Both outputs are checked against every entry's file and the manifest.
    for (const fs::path &target : {table_path, data_path}) {
        for (const PackEntry &e : entries)
            if (same_file(target, e.file))
                clashes.push_back(text_from_path(target) + ": is one of the inputs (" + text_from_path(e.file) + ")");
        for (const fs::path &other : read_too)
            if (same_file(target, other)) clashes.push_back(text_from_path(target) + ": is the manifest");
    }
    if (!clashes.empty()) {
        for (const std::string &c : clashes) say(c);
        return usage_error("nothing was written; write the archive elsewhere");
    }

    std::string error;
    // The table's folder is made if missing before the lock is taken.
    if (table_path.has_parent_path() && !make_folders(text_from_path(table_path.parent_path()), &error))
        return failure("cannot create the folder " + text_from_path(table_path.parent_path()) + ": " + error);
    // Written beside the archive and committed under its lock (see files.h).
    ArchiveLock lock;
    const ArchiveFiles archive{existing_spelling(table_path), data_path};
    std::string note;
    if (!lock_for_writing(archive, &lock, &note, &error)) return refuse({error}, "nothing was written");
    if (!note.empty()) say(output + ": " + note);
    PackCommit commit(archive);
    std::vector<uint8_t> buffer(kCopyBufferSize);
    bool ok = commit.begin(&error);
    // Stops at the first failed copy; the one buffer of kCopyBufferSize bytes serves every entry,
    // and a failure returns before commit.
    for (size_t i = 0; ok && i < entries.size(); ++i)
        ok = copy_into(&commit.new_data(), entries[i].offset, entries[i].file, entries[i].size, &buffer, &error);
    if (!ok) return refuse({error}, "the archive was not written");
    // One record of kTableRecordSize bytes per entry, in final order; the size cast is in range
    // because the layout pass found no breach.
    std::vector<uint8_t> table(entries.size() * kTableRecordSize);
    for (size_t i = 0; i < entries.size(); ++i) {
        const PackEntry &e = entries[i];
        encode_record(reinterpret_cast<const uint8_t *>(e.stored.data()), e.stored.size(), e.offset,
                      static_cast<uint32_t>(e.size), &table[i * kTableRecordSize]);
    }
    if (!commit.commit(table, &error)) return failure(error);
    if (!options.quiet)
        say_raw(output + ": " + count_of(entries.size(), "entry", "entries") + " packed, " + with_commas(end) +
                " bytes in " + text_from_path(data_path) + "\n");
    return kExitOk;
}

} // namespace spihost
