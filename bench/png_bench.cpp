// spihost's PNG writer against stb's at compression level 8 on the same decoded pictures
// (full pictures and previews of every picture of the bench's set), and the sizes both
// write. The writer runs as `spihost convert` runs it for one picture: on every core the
// system reports (a large picture is compressed in parts side by side); its time on one
// thread, what each picture of a batch gets, is shown beside it without a target.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_report.h"
#include "bench/sample_pictures.h"
#include "stb_image_write.h"
#include "tools/host/plugin_library.h"
#include "tools/spihost/picture_files.h"

namespace {

const host::Plugin &marusk() {
    static const host::Plugin plugin("./marusk.spi");
    return plugin;
}

// The picture as spihost holds it before writing: decoded by the plug-in, top line first.
bool decoded(const std::vector<uint8_t> &source, bool full, spihost::Bitmap *out) {
    auto call = marusk().get<spi_GetPicture>(full ? "GetPicture" : "GetPreview");
    if (!call) return false;
    HLOCAL header = nullptr, pixels = nullptr;
    if (call(reinterpret_cast<const char *>(source.data()), static_cast<spi_offset>(source.size()), SPI_FLAG_MEMORY_INPUT,
             &header, &pixels, nullptr, 0) != SPI_OK)
        return false;
    return spihost::bitmap_from_blocks(host::take_block(header), host::take_block(pixels), out);
}

void append(void *context, void *data, int size) {
    auto *out = static_cast<std::vector<uint8_t> *>(context);
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    out->insert(out->end(), bytes, bytes + size);
}

// What spihost wrote before its own writer: stb's, at its default level 8.
std::vector<uint8_t> stb_png(const spihost::Bitmap &b) {
    std::vector<uint8_t> out;
    stbi_write_png_to_func(append, &out, b.width, b.height, 3, b.rgb.data(), b.width * 3);
    return out;
}

struct Picture {
    std::string name;
    spihost::Bitmap bitmap;
};

std::vector<Picture> &pictures() {
    static std::vector<Picture> all;
    return all;
}

} // namespace

int main(int argc, char **argv) {
    if (!marusk().loaded()) {
        std::fprintf(stderr, "cannot load ./marusk.spi\n");
        return 2;
    }
    stbi_write_png_compression_level = 8;
    std::vector<bench::Ratio> ratios;
    std::printf("%-20s %12s %12s %8s\n", "PNG sizes (bytes)", "spihost", "stb level 8", "ratio");
    for (const bench::SamplePicture &sample : bench::sample_pictures()) {
        const std::vector<uint8_t> source = sample.make();
        for (bool full : {true, false}) {
            Picture p{std::string(sample.name) + (full ? "/full" : "/preview"), {}};
            if (!decoded(source, full, &p.bitmap)) {
                std::fprintf(stderr, "cannot decode the %s picture\n", sample.name);
                return 2;
            }
            const size_t ours = spihost::encode_image(p.bitmap, spihost::ImageFormat::png).size();
            const size_t stb = stb_png(p.bitmap).size();
            std::printf("%-20s %12zu %12zu %8.2f\n", p.name.c_str(), ours, stb, double(ours) / double(stb));
            pictures().push_back(std::move(p));
        }
    }
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (const Picture &p : pictures()) {
        const spihost::Bitmap *b = &p.bitmap;
        benchmark::RegisterBenchmark(("BM_SpihostPng/" + p.name).c_str(), [b, threads](benchmark::State &state) {
            for (auto _ : state) benchmark::DoNotOptimize(spihost::encode_image(*b, spihost::ImageFormat::png, threads));
        })->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_SpihostPngOneThread/" + p.name).c_str(), [b](benchmark::State &state) {
            for (auto _ : state) benchmark::DoNotOptimize(spihost::encode_image(*b, spihost::ImageFormat::png, 1));
        })->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_StbPngLevel8/" + p.name).c_str(), [b](benchmark::State &state) {
            for (auto _ : state) benchmark::DoNotOptimize(stb_png(*b));
        })->UseRealTime()->Unit(benchmark::kMillisecond);
        ratios.push_back({"BM_SpihostPng/" + p.name, "BM_StbPngLevel8/" + p.name, 0.3});
        ratios.push_back({"BM_SpihostPngOneThread/" + p.name, "BM_StbPngLevel8/" + p.name, 0});
    }
    const bench::Times times = bench::run(argc, argv);
    return bench::report(times, ratios);
}
