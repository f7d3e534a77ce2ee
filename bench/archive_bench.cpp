// toldrin against the least any archive plug-in must do (bench/floors.h), measured in the
// same run, on tables of 10,000 and 1,000,000 records and an entry of 256 MiB.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_archives.h"
#include "bench/floors.h"
#include "bench/ratio_report.h"
#include "tools/host/plugin_library.h"

namespace {

// The entry size, 256 << 20 = 268,435,456 bytes. main writes the big archive at this size, and
// both extraction floors read exactly this many bytes from offset 4096 of kBigData, where
// make_big_archive places the entry.
constexpr uint32_t kBigEntry = 256u << 20;
const char kBigTable[] = "bench_big.tbl";
const char kBigData[] = "bench_big.dat";
const char kOutFolder[] = "bench_out/";
// This file lies inside kOutFolder, which main creates before the benchmarks run; main removes it,
// together with kBigData, after the report.
const char kOutFile[] = "bench_out/BIG.BIN";

using bench::table_name;

// The plug-in is loaded on the first call, and the same object serves every benchmark and main;
// main checks loaded() before anything else.
const host::Plugin &toldrin() {
    static const host::Plugin plugin("./toldrin.spi");
    return plugin;
}

// ---------------------------------------------------------------------------------------
// Listing

void BM_ListingFloor(benchmark::State &state) {
    // The table name comes from the record-count argument, so each Arg registered below must match
    // a table that main writes with make_table.
    const std::string path = table_name(state.range(0));
    for (auto _ : state)
        if (!bench::listing_floor(path.c_str(), static_cast<size_t>(state.range(0)))) state.SkipWithError("short read");
}

// Each iteration lists the whole table and frees the block the call hands back, so the time
// includes the allocation and release that the floor also does.
void BM_GetArchiveInfo(benchmark::State &state) {
    auto list = toldrin().get<spi_GetArchiveInfo>("GetArchiveInfo");
    const std::string path = table_name(state.range(0));
    for (auto _ : state) {
        HLOCAL block = nullptr;
        // A failing call marks the benchmark as skipped and leaves the loop rather than timing
        // further calls.
        if (list(path.c_str(), 0, 0, &block) != 0) {
            state.SkipWithError("GetArchiveInfo failed");
            break;
        }
        LocalFree(block);
    }
}

// ---------------------------------------------------------------------------------------
// Lookup: a name that no record carries, so every record is visited.

void BM_LookupFloor(benchmark::State &state) {
    const std::string path = table_name(state.range(0));
    for (auto _ : state)
        if (!bench::lookup_floor(path.c_str(), static_cast<size_t>(state.range(0)))) state.SkipWithError("short read");
}

void BM_GetFileInfoMiss(benchmark::State &state) {
    auto lookup = toldrin().get<spi_GetFileInfo>("GetFileInfo");
    const std::string path = table_name(state.range(0));
    for (auto _ : state) {
        spi_entry_info e;
        // Only 2 is accepted as a miss; any other answer, a hit included, skips the benchmark.
        if (lookup(path.c_str(), 0, "NOTHERE.TXT", 0, &e) != 2) {
            state.SkipWithError("GetFileInfo did not miss");
            break;
        }
    }
}

void BM_GetFileInfoMissIgnoringCase(benchmark::State &state) {
    auto lookup = toldrin().get<spi_GetFileInfo>("GetFileInfo");
    const std::string path = table_name(state.range(0));
    for (auto _ : state) {
        spi_entry_info e;
        // The same miss, with the name in lower case and flags 0x80; main compares its result with
        // the same lookup floor.
        if (lookup(path.c_str(), 0, "nothere.txt", 0x80, &e) != 2) {
            state.SkipWithError("GetFileInfo did not miss");
            break;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Extraction of a 256 MiB entry.

void BM_ExtractToMemoryFloor(benchmark::State &state) {
    for (auto _ : state)
        if (!bench::extract_to_memory_floor(kBigData, 4096, kBigEntry)) state.SkipWithError("short read");
}

void BM_ExtractToFileFloor(benchmark::State &state) {
    for (auto _ : state)
        if (!bench::extract_to_file_floor(kBigData, 4096, kBigEntry, kOutFile)) state.SkipWithError("short copy");
}

void BM_GetFileToMemory(benchmark::State &state) {
    auto get_file = toldrin().get<spi_GetFile>("GetFile");
    for (auto _ : state) {
        HLOCAL block = nullptr;
        // The address of the handle is passed in place of a destination path, with flags 0x100. On
        // success the call leaves a block in the handle, and it must be freed here.
        if (get_file(kBigTable, 0, reinterpret_cast<char *>(&block), 0x100, nullptr, 0) != 0) {
            state.SkipWithError("GetFile failed");
            break;
        }
        LocalFree(block);
    }
}

void BM_GetFileToFile(benchmark::State &state) {
    auto get_file = toldrin().get<spi_GetFile>("GetFile");
    // The folder the entry is written into. It matches kOutFolder, so the floor and the call both
    // write BIG.BIN at the same place.
    char destination[] = "bench_out/";
    for (auto _ : state) {
        if (get_file(kBigTable, 0, destination, 0, nullptr, 0) != 0) {
            state.SkipWithError("GetFile failed");
            break;
        }
    }
}

// Real time is measured because much of the work is file reading and writing. The names these
// registrations produce, such as BM_GetArchiveInfo/10000, are the keys main looks up in its
// report.
BENCHMARK(BM_ListingFloor)->Arg(10000)->Arg(1000000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetArchiveInfo)->Arg(10000)->Arg(1000000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupFloor)->Arg(10000)->Arg(1000000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetFileInfoMiss)->Arg(10000)->Arg(1000000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetFileInfoMissIgnoringCase)->Arg(10000)->Arg(1000000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractToMemoryFloor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetFileToMemory)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractToFileFloor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetFileToFile)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    if (!toldrin().loaded()) {
        std::fprintf(stderr, "cannot load ./toldrin.spi\n");
        return 2;
    }
    std::fprintf(stderr, "writing the benchmark archives...\n");
    // The tables and the big archive are all written before any benchmark runs, so file creation
    // is never timed.
    if (!bench::make_table(10000) || !bench::make_table(1000000) || !bench::make_big_archive(kBigTable, kBigData, kBigEntry)) {
        std::fprintf(stderr, "cannot write the benchmark archives\n");
        return 2;
    }
    std::string mkdir = std::string("mkdir -p ") + kOutFolder;
    // A failing mkdir ends the run with status 2 before any timing.
    if (std::system(mkdir.c_str()) != 0) return 2;

    const bench::Times times = bench::run(argc, argv);
    // Each triple names a toldrin benchmark, the floor it is measured beside, and a limit: 2.0 for
    // listing and lookup, 1.3 for extraction. The returned status becomes the exit status unless
    // the growth check below sets it to 1.
    int status = bench::report(times, {
                                          {"BM_GetArchiveInfo/10000", "BM_ListingFloor/10000", 2.0},
                                          {"BM_GetArchiveInfo/1000000", "BM_ListingFloor/1000000", 2.0},
                                          {"BM_GetFileInfoMiss/10000", "BM_LookupFloor/10000", 2.0},
                                          {"BM_GetFileInfoMiss/1000000", "BM_LookupFloor/1000000", 2.0},
                                          {"BM_GetFileInfoMissIgnoringCase/10000", "BM_LookupFloor/10000", 2.0},
                                          {"BM_GetFileInfoMissIgnoringCase/1000000", "BM_LookupFloor/1000000", 2.0},
                                          {"BM_GetFileToMemory", "BM_ExtractToMemoryFloor", 1.3},
                                          {"BM_GetFileToFile", "BM_ExtractToFileFloor", 1.3},
                                      });

    // Linear growth: the ratio at 1,000,000 records no worse than at 10,000 (within the
    // run-to-run noise of a few per cent).
    std::printf("\n%-40s %10s %10s\n", "growth (ratio at 10,000 -> 1,000,000)", "10,000", "1,000,000");
    const char *pairs[][2] = {{"BM_GetArchiveInfo", "BM_ListingFloor"},
                              {"BM_GetFileInfoMiss", "BM_LookupFloor"},
                              {"BM_GetFileInfoMissIgnoringCase", "BM_LookupFloor"}};
    for (const auto &p : pairs) {
        const double small = bench::ratio(times, std::string(p[0]) + "/10000", std::string(p[1]) + "/10000");
        const double large = bench::ratio(times, std::string(p[0]) + "/1000000", std::string(p[1]) + "/1000000");
        // A zero ratio on either side skips the pair and leaves status as it is.
        if (small == 0 || large == 0) continue;
        // For example, a ratio of 1.60 at 10,000 records allows at most 1.68 at 1,000,000; a ratio
        // of 1.70 there sets status 1.
        const bool linear = large <= small * 1.05;
        if (!linear) status = 1;
        std::printf("%-40s %10.2f %10.2f %s\n", p[0], small, large, linear ? "linear" : "GROWS FASTER");
    }
    std::remove(kOutFile);
    std::remove(kBigData);
    return status;
}
