// The archive plug-in on tables of up to 64 records, data files, names, positions, flags
// and destinations made from the input. Every answer is held to a step-by-step reference:
// the listing's entries, the record GetFileInfo picks, the bytes GetFile extracts, and
// the codes of each; besides, each export must hand out only the blocks it reports and
// write nothing but the one file it reports.
//
// Extraction goes to a folder, beside it ("out" + name), into the archive's own folder,
// or to memory; at the output name there may already be a file, a folder, or a link
// (symbolic or hard) to a file elsewhere or to the archive's own files, and the entry may
// be named like the archive's files. A link's target and the archive never change.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/bind_table.h"
#include "frame/byte_order.h"
#include "frame/spi_abi.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kRecord = kTableRecordSize;
constexpr size_t kMaxRecords = 64;

spi_flags pick_flags(FuzzedDataProvider &in) {
    static const spi_flags common[] = {0,
                                       SPI_FLAG_MEMORY_INPUT,
                                       SPI_FLAG_IGNORE_CASE,
                                       SPI_FLAG_MEMORY_OUTPUT,
                                       SPI_FLAG_IGNORE_CASE | SPI_FLAG_MEMORY_OUTPUT,
                                       SPI_FLAG_MEMORY_INPUT | SPI_FLAG_MEMORY_OUTPUT};
    return in.ConsumeBool() ? common[in.ConsumeIntegralInRange<size_t>(0, 5)] : in.ConsumeIntegral<spi_flags>();
}

spi_offset pick_offset(FuzzedDataProvider &in) {
    return in.ConsumeBool() ? static_cast<spi_offset>(kRecord) * in.ConsumeIntegralInRange<spi_offset>(-2, 70) + in.ConsumeIntegralInRange<spi_offset>(0, 1)
                            : static_cast<spi_offset>(in.ConsumeIntegral<int32_t>());
}

// The plug-in reads at 32-bit unsigned positions; whatever lies past the end reads as zero.
std::vector<uint8_t> bytes_at(const std::vector<uint8_t> &file, uint64_t position, size_t count) {
    std::vector<uint8_t> out(count, 0);
    for (size_t i = 0; i < count && position + i < file.size(); ++i) out[i] = file[position + i];
    return out;
}

uint64_t position_of(spi_offset offset) {
    return static_cast<uint32_t>(offset);
}

// The entry record of one table record, field by field, in a zero-filled entry.
spi_entry_info entry_of(const uint8_t *record, uint64_t position) {
    spi_entry_info e;
    std::memset(&e, 0, sizeof e);
    std::memcpy(e.method, kMethodLabel, sizeof kMethodLabel);
    e.position = static_cast<uint32_t>(position);
    e.size = e.packed_size = read_be32(record + kRecordSize);
    const std::string name = fuzz::converted_step_by_step(record);
    std::memcpy(e.file_name, name.c_str(), name.size() + 1);
    return e;
}

bool same(const spi_entry_info &a, const spi_entry_info &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Whether a name stays inside the folder it is appended to: natively only '/' separates,
// and "." and ".." name folders.
bool stays_in_folder(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::vector<uint8_t> read_all(const std::string &path) {
    std::vector<uint8_t> out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) out.insert(out.end(), chunk, chunk + n);
    std::fclose(f);
    return out;
}

// What lies at the output name before the extraction.
enum Occupant { kNothing, kFile, kLinkToVictim, kHardLinkToVictim, kFolder, kLinkToData, kHardLinkToTable, kDangling, kOccupants };

// The name a record gets for the extraction, besides its own.
enum Naming { kOwnName, kTableName, kDataName, kOutName, kNamings };

// The 11 stored name bytes of a file name of at most 8 + 3 characters.
void store_name(const std::string &file, uint8_t *record) {
    std::memset(record, ' ', kTableNameBytes);
    const size_t dot = file.rfind('.');
    const std::string base = file.substr(0, dot), ext = dot == std::string::npos ? "" : file.substr(dot + 1);
    std::memcpy(record + kRecordBaseName, base.data(), std::min(base.size(), kRecordBaseBytes));
    std::memcpy(record + kRecordExtension, ext.data(), std::min(ext.size(), kRecordExtensionBytes));
}

struct FileId {
    bool known;
    dev_t dev;
    ino_t ino;
};
FileId id_of(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return FileId{false, 0, 0};
    return FileId{true, st.st_dev, st.st_ino};
}
bool same(const FileId &a, const FileId &b) {
    return a.known && b.known && a.dev == b.dev && a.ino == b.ino;
}

std::string code(spi_result r) {
    return std::to_string(r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const fuzz::Sandbox &box = fuzz::sandbox();
    FuzzedDataProvider in(data, size);
    const spi_flags flags = pick_flags(in);
    const spi_offset offset = pick_offset(in);
    spi_offset position = pick_offset(in);
    const std::string name = in.ConsumeRandomLengthString(16);
    const int destination = in.ConsumeIntegralInRange<int>(0, 3); // "out/", "out", memory, "./"
    const bool with_data = in.ConsumeBool();
    const std::string table_name = in.ConsumeBool() ? "bind0.tbl" : "BIND0.TBL";
    const bool offsets_in_data = in.ConsumeBool();
    const size_t data_size = in.ConsumeIntegralInRange<size_t>(0, 4096);
    const int occupant = in.ConsumeIntegralInRange<int>(0, kOccupants - 1);
    const int naming = in.ConsumeIntegralInRange<int>(0, kNamings - 1);
    std::vector<uint8_t> table = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, kRecord * kMaxRecords));
    // Entries of up to 64 KiB: a record may ask for 4 GiB, which is extracted as asked
    // (zeros past the data file's end), but at a pace that would stall the search.
    // A record cut short by the table's end reads its missing bytes as zero, so its size
    // bytes are capped too.
    for (size_t r = 0; r + kRecordSize < table.size(); r += kRecord) {
        table[r + kRecordSize] = 0;
        if (r + kRecordSize + 1 < table.size()) table[r + kRecordSize + 1] = 0;
    }
    // The data file: the rest of the input repeated to the size chosen, each byte plus its
    // position, so that bytes taken from the wrong place differ.
    const std::vector<uint8_t> rest = in.ConsumeRemainingBytes<uint8_t>();
    std::vector<uint8_t> bytes(data_size);
    for (size_t i = 0; i < data_size; ++i)
        bytes[i] = static_cast<uint8_t>((rest.empty() ? 0 : rest[i % rest.size()]) + i);
    // Data offsets drawn from the input lie far beyond any data file; half the inputs
    // bring theirs within the file (or just past its end), where the extracted bytes
    // show whether they came from the right place.
    if (offsets_in_data)
        for (size_t r = 0; r + kRecordSize <= table.size(); r += kRecord)
            write_be32(&table[r + kRecordDataOffset],
                       static_cast<uint32_t>(read_be32(&table[r + kRecordDataOffset]) % (bytes.size() + 8)));

    // File output reads records at their starts only, where the sizes are capped above; a
    // position inside a record may read any four bytes as the size, which memory output
    // takes in its stride (the block is zero-filled and never touched past the data).
    if (destination != 2 && position >= 0 && position < static_cast<spi_offset>(table.size()))
        position -= position % static_cast<spi_offset>(kRecord);

    // The record extracted may take the name of the table, of the data file or of the
    // folder "out" beside them.
    const std::string data_name = table_name.substr(0, table_name.size() - 4) + ".dat";
    if (naming != kOwnName && position >= 0 && static_cast<size_t>(position) + kRecord <= table.size())
        store_name(naming == kTableName ? table_name : naming == kDataName ? data_name : "out", &table[position]);

    fuzz::remove_tree_below(box.work);
    fuzz::write_file(table_name, table.data(), table.size());
    if (with_data) fuzz::write_file(data_name, bytes.data(), bytes.size());
    std::filesystem::create_directory("out");
    // A file outside every destination, which links at the output name lead to.
    const std::string victim = box.root + "/l1/l2/l3/victim";
    const uint8_t victim_bytes[] = {'v', 'i', 'c', 't', 'i', 'm'};
    fuzz::write_file(victim, victim_bytes, sizeof victim_bytes);

    // The record GetFile will read, and where its entry would be written.
    const std::vector<uint8_t> record = bytes_at(table, position_of(position), kRecord);
    const uint32_t data_offset = read_be32(&record[kRecordDataOffset]);
    const uint32_t entry_size = read_be32(&record[kRecordSize]);
    const std::string entry_name = fuzz::converted_step_by_step(record.data());
    const char *folders[] = {"out/", "out", "", "./"};
    const std::string output = std::string(folders[destination]) + entry_name;
    const bool to_file = destination != 2;

    // Something at the output name already, where it names a file inside its folder and
    // is not one of the archive's own files.
    const bool own_file = output == table_name || output == "./" + table_name || output == data_name ||
                          output == "./" + data_name;
    if (to_file && stays_in_folder(entry_name) && !own_file && !std::filesystem::exists(std::filesystem::symlink_status(output))) {
        const uint8_t old[] = {'o', 'l', 'd'};
        switch (occupant) {
        case kFile: fuzz::write_file(output, old, sizeof old); break;
        case kLinkToVictim: (void)!symlink(victim.c_str(), output.c_str()); break;
        case kHardLinkToVictim: (void)!link(victim.c_str(), output.c_str()); break;
        case kFolder: std::filesystem::create_directory(output); break;
        case kLinkToData: (void)!symlink((box.work + "/" + data_name).c_str(), output.c_str()); break;
        case kHardLinkToTable: (void)!link(table_name.c_str(), output.c_str()); break;
        case kDangling: (void)!symlink((box.root + "/nowhere").c_str(), output.c_str()); break;
        default: break;
        }
    }
    struct stat occupied;
    const bool was_occupied = lstat(output.c_str(), &occupied) == 0;
    const std::vector<uint8_t> occupant_bytes = was_occupied && S_ISREG(occupied.st_mode) ? read_all(output) : std::vector<uint8_t>();
    // Writing there would write over the archive: the same file, however it is reached.
    const bool reaches_archive = same(id_of(output), id_of(table_name)) || same(id_of(output), id_of(data_name));
    const std::vector<std::string> before = fuzz::tree(box.root);

    const bool memory_input = (flags & SPI_FLAG_MEMORY_INPUT) != 0;
    const bool ignore_case = (flags & SPI_FLAG_IGNORE_CASE) != 0;
    const size_t records = table.size() / kRecord; // the whole file's, whatever the offset
    const uint64_t start = position_of(offset);

    // IsSupported: the data file decides.
    const int32_t supported = IsSupported(table_name.c_str(), 0);
    if (supported != (with_data ? 1 : 0)) fuzz::fail("IsSupported answered " + std::to_string(supported));
    fuzz::expect_holdings(0, "IsSupported");

    // GetArchiveInfo: one entry per record read from the offset on, then a zero entry.
    HLOCAL list = nullptr;
    const spi_result listed = GetArchiveInfo(table_name.c_str(), offset, flags, &list);
    if (listed != (memory_input ? SPI_NOT_SUPPORTED : SPI_OK)) fuzz::fail("GetArchiveInfo answered " + code(listed));
    if (listed == SPI_OK) {
        fuzz::expect_holdings(1, "GetArchiveInfo");
        if (LocalSize(list) != (records + 1) * sizeof(spi_entry_info)) fuzz::fail("list of the wrong size");
        const uint8_t *p = static_cast<const uint8_t *>(LocalLock(list));
        if (!p) fuzz::fail("the list cannot be locked");
        for (size_t r = 0; r <= records; ++r) {
            spi_entry_info want;
            if (r < records) {
                want = entry_of(bytes_at(table, start + r * kRecord, kRecord).data(), start + r * kRecord);
            } else {
                std::memset(&want, 0, sizeof want);
            }
            spi_entry_info got;
            std::memcpy(&got, p + r * sizeof got, sizeof got);
            if (!same(got, want)) fuzz::fail("entry " + std::to_string(r) + " of the list differs");
        }
        LocalUnlock(list);
        LocalFree(list);
    } else if (list) {
        fuzz::fail("GetArchiveInfo failed and handed out a block");
    }
    fuzz::expect_holdings(0, "GetArchiveInfo");

    // GetFileInfo: the last record whose converted name equals the name, under the
    // comparison the flag chooses; untouched when none does.
    size_t match = records;
    for (size_t r = 0; r < records; ++r) {
        const std::string converted = fuzz::converted_step_by_step(bytes_at(table, start + r * kRecord, kRecord).data());
        if ((ignore_case ? lstrcmpiA(converted.c_str(), name.c_str()) : lstrcmpA(converted.c_str(), name.c_str())) == 0)
            match = r;
    }
    spi_entry_info entry;
    std::memset(&entry, 0x55, sizeof entry);
    const spi_result found = GetFileInfo(table_name.c_str(), offset, name.c_str(), flags, &entry);
    const spi_result want_found = memory_input ? SPI_NOT_SUPPORTED : match < records ? SPI_OK : SPI_NO_ENTRY;
    if (found != want_found) fuzz::fail("GetFileInfo answered " + code(found) + ", want " + code(want_found));
    if (found == SPI_OK) {
        const uint64_t at = start + match * kRecord;
        if (!same(entry, entry_of(bytes_at(table, at, kRecord).data(), at)))
            fuzz::fail("GetFileInfo reported other than record " + std::to_string(match));
    } else {
        for (size_t i = 0; i < sizeof entry; ++i)
            if (reinterpret_cast<uint8_t *>(&entry)[i] != 0x55) fuzz::fail("GetFileInfo failed and wrote the record");
    }
    fuzz::expect_holdings(0, "GetFileInfo");

    // GetFile: the record at the position, its bytes from the data file at its data offset
    // (zeros past the end), into a block or into destination + name. A file is written
    // when the name stays in its folder, does not reach the archive's own files, and is
    // not a folder's; it takes the name as a new file, so whatever stood there (a link
    // among them) is replaced and never written through.
    HLOCAL block = nullptr;
    char folder[8];
    std::strcpy(folder, folders[destination]);
    const spi_flags file_flags =
        destination == 2 ? (flags | SPI_FLAG_MEMORY_OUTPUT) : (flags & ~spi_flags(SPI_FLAG_MEMORY_OUTPUT));
    char *dest = destination == 2 ? reinterpret_cast<char *>(&block) : folder;
    const spi_result got = GetFile(table_name.c_str(), position, dest, file_flags, nullptr, 0);
    // Only the bytes the data file holds, and a little beyond, are compared: an entry may
    // be 4 GiB long.
    const size_t compared = static_cast<size_t>(std::min<uint64_t>(entry_size, bytes.size() + 64));
    const std::vector<uint8_t> want_bytes = bytes_at(bytes, data_offset, compared);
    if (memory_input) {
        if (got != SPI_NOT_SUPPORTED) fuzz::fail("GetFile on input in memory answered " + code(got));
    } else if (!with_data) {
        if (got != SPI_OPEN_FAILED) fuzz::fail("GetFile without a data file answered " + code(got));
    } else if (!to_file) {
        if (got != SPI_OK && !(got == SPI_ALLOC_FAILED && entry_size > (1u << 30)))
            fuzz::fail("GetFile to memory answered " + code(got));
        if (got == SPI_OK) {
            fuzz::expect_holdings(1, "GetFile to memory");
            // An empty entry may come as a block of one zero byte.
            const size_t block_size = LocalSize(block);
            if (block_size != entry_size && !(entry_size == 0 && block_size == 1))
                fuzz::fail("extracted block of " + std::to_string(block_size) + " bytes, want " + std::to_string(entry_size));
            const uint8_t *p = static_cast<const uint8_t *>(LocalLock(block));
            if (!p) fuzz::fail("extracted block cannot be locked");
            if (!std::equal(want_bytes.begin(), want_bytes.end(), p)) fuzz::fail("extracted bytes differ");
            if (entry_size == 0 && block_size == 1 && p[0] != 0) fuzz::fail("an empty entry's byte is not zero");
            LocalUnlock(block);
            LocalFree(block);
        }
    } else {
        const bool refused = !stays_in_folder(entry_name) || reaches_archive || (was_occupied && S_ISDIR(occupied.st_mode));
        const spi_result want = refused ? SPI_CREATE_FAILED : SPI_OK;
        if (got != want) fuzz::fail("GetFile to " + output + " answered " + code(got) + ", want " + code(want));
        struct stat now;
        if (got == SPI_OK) {
            if (lstat(output.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) fuzz::fail(output + " is not a file of its own");
            if (static_cast<uint64_t>(now.st_size) != entry_size)
                fuzz::fail("the extracted file " + output + " is not " + std::to_string(entry_size) + " bytes");
            std::vector<uint8_t> on_disk = read_all(output);
            on_disk.resize(want_bytes.size());
            if (on_disk != want_bytes) fuzz::fail("the extracted file's bytes differ");
        } else if (was_occupied) {
            if (lstat(output.c_str(), &now) != 0 || (now.st_mode & S_IFMT) != (occupied.st_mode & S_IFMT) ||
                now.st_ino != occupied.st_ino)
                fuzz::fail("a refused extraction changed what stood at " + output);
            if (S_ISREG(now.st_mode) && read_all(output) != occupant_bytes) fuzz::fail("a refused extraction changed " + output);
        }
    }
    if (to_file && block) fuzz::fail("GetFile handed out a block it did not report");
    fuzz::expect_holdings(0, "GetFile");

    // The archive and every link's target are as they were.
    if (read_all(table_name) != table) fuzz::fail("the table changed");
    if (with_data && read_all(data_name) != bytes) fuzz::fail("the data file changed");
    if (read_all(victim) != std::vector<uint8_t>(victim_bytes, victim_bytes + sizeof victim_bytes))
        fuzz::fail("a link's target changed");

    // Nothing new but the extracted file: no temporary file is left, on success or failure.
    const std::string written = std::filesystem::path("l1/l2/l3/work/" + output).lexically_normal().generic_string();
    for (const std::string &path : fuzz::tree(box.root)) {
        if (std::find(before.begin(), before.end(), path) != before.end()) continue;
        if (got != SPI_OK || path != written) fuzz::fail("GetFile left " + path);
    }
    return 0;
}
