// toldrin.spi, the Windows DLL, under Wine: listing, lookup of a missing name and
// extraction to a file, each beside its floor (bench/floors.h) measured in the same run
// with Wine's runtime. Answers 1 when a ratio misses its target.

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_archives.h"
#include "bench/floors.h"
#include "bench/wine_timing.h"
#include "tools/host/plugin_library.h"

namespace {

// These names differ from the native benchmark's, and the entry is smaller: 64u << 20 = 67,108,864
// bytes.
const char kBigTable[] = "timing_big.tbl";
const char kBigData[] = "timing_big.dat";
// A Windows path, with a backslash, inside the folder main creates.
const char kOutFile[] = "timing_out\\BIG.BIN";
constexpr uint32_t kBigEntry = 64u << 20;

// One printed line, holding the measured seconds, the floor's seconds and a ratio target, where 0
// means no target.
struct Row {
    std::string name;
    double seconds, floor, target;
};

} // namespace

int main() {
    host::Plugin toldrin("toldrin.spi");
    auto list = toldrin.get<spi_GetArchiveInfo>("GetArchiveInfo");
    auto lookup = toldrin.get<spi_GetFileInfo>("GetFileInfo");
    auto get_file = toldrin.get<spi_GetFile>("GetFile");
    // A missing export ends the run with status 2 before any archive is written.
    if (!list || !lookup || !get_file) {
        std::fprintf(stderr, "cannot load toldrin.spi\n");
        return 2;
    }
    // The result is not checked, so a folder that already exists serves as well.
    CreateDirectoryA("timing_out", nullptr);
    if (!bench::make_table(10000) || !bench::make_table(1000000) ||
        !bench::make_big_archive(kBigTable, kBigData, kBigEntry)) {
        std::fprintf(stderr, "cannot write the benchmark archives\n");
        return 2;
    }

    std::vector<Row> rows;
    bool failed = false;
    for (int64_t records : {int64_t(10000), int64_t(1000000)}) {
        const std::string table = bench::table_name(records);
        const size_t n = static_cast<size_t>(records);
        // The large table gets 7 rounds of 3 calls; the 10,000-record table gets 15 rounds of 20.
        const int rounds = records > 10000 ? 7 : 15, per_round = records > 10000 ? 3 : 20;
        const std::string count = records > 10000 ? "1,000,000" : "10,000";
        const double list_floor = bench::median_seconds(
            [&] { failed |= !bench::listing_floor(table.c_str(), n); }, rounds, per_round);
        const double listing = bench::median_seconds([&] {
            HLOCAL block = nullptr;
            // Every timed call folds its failure into failed, so one bad call anywhere makes the
            // exit status 1 even when every ratio meets its target.
            failed |= list(table.c_str(), 0, 0, &block) != SPI_OK;
            LocalFree(block);
        }, rounds, per_round);
        const double look_floor = bench::median_seconds(
            [&] { failed |= !bench::lookup_floor(table.c_str(), n); }, rounds, per_round);
        auto miss = [&](const char *name, spi_flags flags) {
            return bench::median_seconds([&] {
                spi_entry_info e;
                failed |= lookup(table.c_str(), 0, name, flags, &e) != SPI_NO_ENTRY;
            }, rounds, per_round);
        };
        rows.push_back({"GetArchiveInfo, " + count, listing, list_floor, 0});
        // Only the misses at 1,000,000 records carry a target, 3.0; the listing rows and the
        // 10,000-record rows print "-" instead.
        rows.push_back({"GetFileInfo miss, " + count, miss("NOTHERE.TXT", 0), look_floor, records > 10000 ? 3.0 : 0});
        rows.push_back({"  ignoring case, " + count, miss("nothere.txt", SPI_FLAG_IGNORE_CASE), look_floor,
                        records > 10000 ? 3.0 : 0});
    }
    char destination[] = "timing_out\\";
    const double copy_floor = bench::median_seconds(
        [&] { failed |= !bench::extract_to_file_floor(kBigData, 4096, kBigEntry, kOutFile); }, 5, 1);
    // Five rounds of a single copy each, beside a floor timed the same way.
    const double copy = bench::median_seconds(
        [&] { failed |= get_file(kBigTable, 0, destination, 0, nullptr, 0) != SPI_OK; }, 5, 1);
    rows.push_back({"GetFile, 64 MiB to a file", copy, copy_floor, 0});

    int status = failed ? 1 : 0;
    if (failed) std::printf("a call failed during the timing\n");
    std::printf("%-32s %12s %12s %8s %8s\n", "toldrin.spi under Wine", "time (us)", "floor (us)", "ratio", "target");
    for (const Row &r : rows) {
        // For example, 4,200 us against a floor of 1,500 us gives a ratio of 2.80, which meets a
        // target of 3.
        const double ratio = r.seconds / r.floor;
        char target[16] = "-";
        if (r.target > 0) std::snprintf(target, sizeof target, "<= %.0f", r.target);
        const bool met = r.target <= 0 || ratio <= r.target;
        if (!met) status = 1;
        std::printf("%-32s %12.1f %12.1f %8.2f %8s %s\n", r.name.c_str(), r.seconds * 1e6, r.floor * 1e6, ratio, target,
                    r.target > 0 ? (met ? "met" : "MISSED") : "");
    }
    // Removes the files written by make_table and make_big_archive, under the names given by
    // table_name and the .dat rule, and then removes the emptied folder.
    for (const char *f : {kBigTable, kBigData, kOutFile, "bench_10000.tbl", "bench_10000.dat", "bench_1000000.tbl",
                          "bench_1000000.dat"})
        std::remove(f);
    RemoveDirectoryA("timing_out");
    return status;
}
