// Writes the benchmark's inputs for the whole-process benchmarks of bench/run.sh into a
// folder:
//   NAME.b16                 each sample picture
//   bindbatch.tbl / .dat     an archive of 500 pictures (the samples in turn) and 2,000
//                            small entries between them
//   batch.raw                the same 500 pictures one after another, for ffmpeg
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/bind_table.h"
#include "bench/sample_pictures.h"
#include "frame/byte_order.h"

namespace {

// True only when the file opened, every byte was written and the close succeeded; an opened stream
// is closed even when the write fell short, because fclose runs before `ok` is checked.
bool write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    const bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return f && std::fclose(f) == 0 && ok;
}

// Appends one table record: the name's first kTableNameBytes bytes, then the data offset and size,
// both big-endian.
void add_record(std::vector<uint8_t> &table, const char name[12], uint32_t offset, uint32_t size) {
    uint8_t record[kTableRecordSize];
    std::memcpy(record + kRecordBaseName, name, kTableNameBytes);
    write_be32(record + kRecordDataOffset, offset);
    write_be32(record + kRecordSize, size);
    table.insert(table.end(), record, record + kTableRecordSize);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_pictures FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    std::vector<std::vector<uint8_t>> pictures;
    bool ok = true;
    for (const bench::SamplePicture &p : bench::sample_pictures()) {
        pictures.push_back(p.make());
        ok = ok && write_file(folder + "/" + p.name + ".b16", pictures.back());
    }

    // 500 pictures, each followed by 4 small entries, gives the 2,000 small entries between them.
    const int kPictures = 500, kSmallPerPicture = 4;
    std::vector<uint8_t> table, data, raw;
    // A fixed seed makes the small entries' sizes and bytes the same on every run.
    uint32_t seed = 7;
    for (int i = 0; i < kPictures; ++i) {
        const std::vector<uint8_t> &picture = pictures[static_cast<size_t>(i) % pictures.size()];
        char name[16];
        std::snprintf(name, sizeof name, "P%05d  B16", i);
        // The offset is taken before the picture's bytes are appended, so each record points at
        // its own bytes in the data file.
        add_record(table, name, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(picture.size()));
        data.insert(data.end(), picture.begin(), picture.end());
        raw.insert(raw.end(), picture.begin(), picture.end());
        for (int k = 0; k < kSmallPerPicture; ++k) {
            // Each step of the seed sets a size of 64 + (seed >> 8) % 4000, so sizes run from 64
            // to 4063 bytes.
            seed = seed * 1103515245u + 12345u;
            const uint32_t size = 64 + (seed >> 8) % 4000;
            // Names run from T00000 (i = 0, k = 0) to T01999 (i = 499, k = 3).
            std::snprintf(name, sizeof name, "T%05d  TXT", i * kSmallPerPicture + k);
            add_record(table, name, static_cast<uint32_t>(data.size()), size);
            for (uint32_t b = 0; b < size; ++b) data.push_back(static_cast<uint8_t>('a' + (b * 7 + seed) % 26));
        }
    }
    // Once `ok` is false, the remaining files are not written.
    ok = ok && write_file(folder + "/bindbatch.tbl", table) && write_file(folder + "/bindbatch.dat", data) &&
         write_file(folder + "/batch.raw", raw);
    if (!ok) {
        std::fprintf(stderr, "cannot write the benchmark inputs into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}
