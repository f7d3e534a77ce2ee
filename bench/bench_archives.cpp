/*
 * Writes the benchmark inputs: tables of fixed-size records, each with a space-padded name and a
 * big-endian offset and size, plus the data files beside them. make_table and make_big_archive
 * build their bytes in memory and pass them to write_file. table_name gives the path that both the
 * writers and the benchmarks use.
 */
#include "bench/bench_archives.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "archive/bind_table.h"
#include "frame/byte_order.h"

namespace bench {

namespace {

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // A failed close also fails the write, since buffered bytes may not have reached the file.
    return std::fclose(f) == 0 && ok;
}

} // namespace

std::string table_name(int64_t records) {
    return "bench_" + std::to_string(records) + ".tbl";
}

bool make_table(int64_t records) {
    std::vector<uint8_t> table(static_cast<size_t>(records) * kTableRecordSize);
    for (int64_t i = 0; i < records; ++i) {
        uint8_t *r = table.data() + i * kTableRecordSize;
        char name[16];
        // Names repeat after 100,000 records. Odd records take B16 and even ones TXT; for example,
        // record 3 is "F00003  B16".
        std::snprintf(name, sizeof name, "F%05d  %s", static_cast<int>(i % 100000), i % 2 ? "B16" : "TXT");
        std::memcpy(r + kRecordBaseName, name, kTableNameBytes);
        // Offsets step by 2048. For record 999,999 the offset is 2,047,997,952, which still fits
        // in uint32_t.
        write_be32(r + kRecordDataOffset, static_cast<uint32_t>(i * 2048));
        write_be32(r + kRecordSize, 1000 + static_cast<uint32_t>(i % 5000));
    }
    const std::string path = table_name(records);
    // The data file's path replaces the four-character ".tbl" with ".dat", for example
    // bench_10000.dat.
    return write_file(path, table) && write_file(path.substr(0, path.size() - 4) + ".dat", {0});
}

bool make_big_archive(const char *table_path, const char *data_path, uint32_t size) {
    std::vector<uint8_t> record(kTableRecordSize, ' ');
    std::memcpy(record.data() + kRecordBaseName, "BIG     BIN", kTableNameBytes);
    write_be32(record.data() + kRecordDataOffset, 4096);
    write_be32(record.data() + kRecordSize, size);
    if (!write_file(table_path, record)) return false;
    FILE *f = std::fopen(data_path, "wb");
    if (!f) return false;
    std::vector<uint8_t> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 131);
    bool ok = std::fwrite(chunk.data(), 1, 4096, f) == 4096;
    // After the 4096 leading bytes, whole 1 MiB chunks are written until at least size bytes
    // follow: 256 chunks for 256 MiB, 64 for 64 MiB.
    for (uint32_t done = 0; ok && done < size; done += static_cast<uint32_t>(chunk.size()))
        ok = std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace bench
