// marusk's decoding time against the least any decoder must do (bench/floors.h): allocate
// the zero-filled output block through the same platform call, copy the source in, write
// every other byte once, and free it.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/floors.h"
#include "bench/ratio_report.h"
#include "picture/b16_kernels.h"
#include "tools/host/plugin_library.h"

namespace {

// kSource is one source picture: 224 rows of 1280 bytes, the layout convert_rows walks, so 224 ×
// 1280 = 286720.
constexpr size_t kSource = 286720;
// Each block size is what a floor allocates and fills; main pairs the full floor with GetPicture
// and the preview floor with GetPreview.
constexpr size_t kFullBlock = 862080;
constexpr size_t kPreviewBlock = 432000;
// main writes this file before any benchmark runs and removes it after the report; file-input
// decoding reads it from the working directory.
const char kPictureFile[] = "bench_picture.b16";

// Keeps the low byte of each xorshift step; the state must stay nonzero, since zero maps to zero.
std::vector<uint8_t> make_source() {
    std::vector<uint8_t> bytes(kSource);
    uint32_t s = 2463534242u;
    for (uint8_t &b : bytes) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        b = static_cast<uint8_t>(s);
    }
    return bytes;
}

// Built on first call, which main makes before the benchmarks start, so the call inside
// convert_rows' timed loop only returns the cached bytes.
const std::vector<uint8_t> &source() {
    static const std::vector<uint8_t> bytes = make_source();
    return bytes;
}

// Loaded once, relative to the working directory, and kept for the whole run.
const host::Plugin &marusk() {
    static const host::Plugin plugin("./marusk.spi");
    return plugin;
}

void floor_of(benchmark::State &state, size_t block_size) {
    const std::vector<uint8_t> &src = source();
    for (auto _ : state) bench::picture_floor(src.data(), kSource, block_size);
}

// Memory input passes the source bytes with their length as the offset and the memory flag; file
// input passes the file name with offset 0 and no flags.
void decode(benchmark::State &state, const char *which, bool from_file) {
    auto call = marusk().get<spi_GetPicture>(which);
    if (!call) {
        state.SkipWithError("marusk.spi not loaded");
        return;
    }
    const char *src = from_file ? kPictureFile : reinterpret_cast<const char *>(source().data());
    const spi_offset offset = from_file ? 0 : static_cast<spi_offset>(kSource);
    const spi_flags flag = from_file ? 0 : SPI_FLAG_MEMORY_INPUT;
    for (auto _ : state) {
        // Both returned blocks are freed inside the loop, so each iteration pays for allocation
        // and release as the floor does.
        HLOCAL header = nullptr, pixels = nullptr;
        if (call(src, offset, flag, &header, &pixels, nullptr, 0) != SPI_OK) {
            state.SkipWithError("decoding failed");
            break;
        }
        LocalFree(header);
        LocalFree(pixels);
    }
}

void BM_FloorFull(benchmark::State &state) { floor_of(state, kFullBlock); }
void BM_FloorPreview(benchmark::State &state) { floor_of(state, kPreviewBlock); }
void BM_GetPictureMemory(benchmark::State &state) { decode(state, "GetPicture", false); }
void BM_GetPictureFile(benchmark::State &state) { decode(state, "GetPicture", true); }
void BM_GetPreviewMemory(benchmark::State &state) { decode(state, "GetPreview", false); }
void BM_GetPreviewFile(benchmark::State &state) { decode(state, "GetPreview", true); }

// The conversion of all 224 rows by each path, for orientation.
void convert_rows(benchmark::State &state, const B16Kernels *k) {
    // A null kernel set is skipped with an error rather than dereferenced.
    if (!k) {
        state.SkipWithError("this processor lacks SSSE3");
        return;
    }
    std::vector<uint8_t> out(224 * 1920);
    for (auto _ : state) {
        // Row r reads 1280 bytes at r × 1280 and writes 1920 at r × 1920: for r = 2, source bytes
        // 2560..3839 into output 3840..5759.
        for (size_t r = 0; r < 224; ++r) k->convert_row(source().data() + r * 1280, out.data() + r * 1920);
        benchmark::ClobberMemory();
    }
}
void BM_ConvertRowsPortable(benchmark::State &state) { convert_rows(state, &b16_portable_kernels()); }
void BM_ConvertRowsSsse3(benchmark::State &state) { convert_rows(state, b16_ssse3_kernels()); }

BENCHMARK(BM_FloorFull)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetPictureMemory)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetPictureFile)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorPreview)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetPreviewMemory)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetPreviewFile)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvertRowsPortable)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvertRowsSsse3)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    FILE *f = std::fopen(kPictureFile, "wb");
    if (!f || std::fwrite(source().data(), 1, kSource, f) != kSource || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", kPictureFile);
        return 2;
    }
    std::printf("marusk decodes with the %s kernels on this processor\n", b16_best_kernels().name);
    const bench::Times times = bench::run(argc, argv);
    // A pair whose ratio exceeds its target makes the status 1; a target of 0, as for both row
    // conversions, only prints the ratio.
    const int status = bench::report(times,
                                             {
                                                 {"BM_GetPictureMemory", "BM_FloorFull", 4.0},
                                                 {"BM_GetPictureFile", "BM_FloorFull", 6.0},
                                                 {"BM_GetPreviewMemory", "BM_FloorPreview", 8.0},
                                                 {"BM_GetPreviewFile", "BM_FloorPreview", 8.0},
                                                 {"BM_ConvertRowsPortable", "BM_FloorFull", 0},
                                                 {"BM_ConvertRowsSsse3", "BM_FloorFull", 0},
                                             });
    // Removed whatever the status, once the report is printed.
    std::remove(kPictureFile);
    return status;
}
