// The Windows DLL's decoding time, measured in a small host program under Wine: the
// median of a number of rounds, beside the same floor as the native benchmark
// (bench/floors.h, with Wine's LocalAlloc).

#include <cstdio>
#include <vector>

#include "bench/floors.h"
#include "bench/wine_timing.h"
#include "tools/host/plugin_library.h"

namespace {

// The size of the generated source. It is passed as the input size when decoding from memory, and
// the floor copies it whole.
constexpr size_t kSource = 286720;
using bench::median_seconds;

} // namespace

int main() {
    host::Plugin marusk("marusk.spi");
    auto get_picture = marusk.get<spi_GetPicture>("GetPicture");
    auto get_preview = marusk.get<spi_GetPicture>("GetPreview");
    if (!get_picture || !get_preview) {
        std::fprintf(stderr, "cannot load marusk.spi\n");
        return 2;
    }
    std::vector<uint8_t> source(kSource);
    // A varied byte pattern, taken from the index multiplied by a constant and shifted, so the
    // input is not one repeated byte.
    for (size_t i = 0; i < kSource; ++i) source[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    const char path[] = "timing.b16";
    FILE *f = std::fopen(path, "wb");
    if (!f || std::fwrite(source.data(), 1, kSource, f) != kSource || std::fclose(f) != 0) return 2;

    auto floor_of = [&](size_t size) {
        // Times the floor for an output block of size bytes, taken over the same source.
        return median_seconds([&] { bench::picture_floor(source.data(), kSource, size); });
    };
    auto decode = [&](spi_GetPicture call, bool from_file) {
        return median_seconds([&] {
            HLOCAL header = nullptr, pixels = nullptr;
            // From a file, the path is passed with offset 0 and no flags; from memory, the buffer,
            // its byte count and SPI_FLAG_MEMORY_INPUT.
            const spi_result r = from_file ? call(path, 0, 0, &header, &pixels, nullptr, 0)
                                           : call(reinterpret_cast<const char *>(source.data()), kSource,
                                                  SPI_FLAG_MEMORY_INPUT, &header, &pixels, nullptr, 0);
            // Blocks are freed only after a successful decode. A failed decode is timed like any
            // other and is not reported.
            if (r == SPI_OK) {
                LocalFree(header);
                LocalFree(pixels);
            }
        });
    };

    // The full picture is measured beside an 862080-byte block, and the preview beside a
    // 432000-byte block.
    const double full_floor = floor_of(862080), preview_floor = floor_of(432000);
    struct Row {
        const char *name;
        double seconds, floor;
    } rows[] = {
        {"GetPicture from memory", decode(get_picture, false), full_floor},
        {"GetPicture from a file", decode(get_picture, true), full_floor},
        {"GetPreview from memory", decode(get_preview, false), preview_floor},
        {"GetPreview from a file", decode(get_preview, true), preview_floor},
    };
    std::printf("%-24s %12s %12s %8s\n", "marusk.spi under Wine", "time (us)", "floor (us)", "ratio");
    for (const Row &r : rows)
        std::printf("%-24s %12.1f %12.1f %8.2f\n", r.name, r.seconds * 1e6, r.floor * 1e6, r.seconds / r.floor);
    std::remove(path);
    return 0;
}
