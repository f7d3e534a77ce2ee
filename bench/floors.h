// The least work any plug-in must do for each benchmarked call, written once and measured
// in the same run as the call, natively and under Wine:
//   picture     allocate the zero-filled output block, copy the source into it and write
//               every other byte of it once
//   listing     allocate the zero-filled list (fresh zero pages), read the table into it,
//               write each entry's fields once
//   lookup      read the table in the plug-in's chunk size, into a chunk obtained in the
//               call through LocalAlloc (nothing is kept between calls)
//   extraction  to a file: copy the entry through a buffer of the plug-in's bounded size;
//               to memory: read it into a zero-filled block of its size
// Each answers false when a file cannot be read or written.
#ifndef BENCH_FLOORS_H
#define BENCH_FLOORS_H

#include <stddef.h>
#include <stdint.h>

namespace bench {

// The sizes toldrin reads and copies by: a table chunk of whole records up to 1 MiB, and
// a copy buffer of 1 MiB for file output.
constexpr size_t kTableChunk = (1u << 20) / 19 * 19;
constexpr size_t kCopyBuffer = 1u << 20;

void picture_floor(const uint8_t *source, size_t source_size, size_t block_size);
bool listing_floor(const char *table_path, size_t records);
bool lookup_floor(const char *table_path, size_t records);
bool extract_to_file_floor(const char *data_path, uint32_t offset, uint32_t size, const char *out_path);
bool extract_to_memory_floor(const char *data_path, uint32_t offset, uint32_t size);

} // namespace bench

#endif
