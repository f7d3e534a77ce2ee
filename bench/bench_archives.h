// The archives the archive benchmarks run on, natively and under Wine.
#ifndef BENCH_BENCH_ARCHIVES_H
#define BENCH_BENCH_ARCHIVES_H

#include <stdint.h>

#include <string>

namespace bench {

// "bench_RECORDS.tbl".
std::string table_name(int64_t records);

// A table of names like real ones (eight-character bases padded with spaces, three-letter
// extensions, offsets and sizes growing through the data file) and a one-byte data file
// beside it.
bool make_table(int64_t records);

// A table of one record, "BIG.BIN", for an entry of `size` bytes at offset 4096 of its
// data file.
bool make_big_archive(const char *table_path, const char *data_path, uint32_t size);

} // namespace bench

#endif
