// gdk-pixbuf opening a B16 picture through our loader, against opening the same picture
// as the PNG that `spihost convert` writes (through the system's PNG loader): the whole
// call a viewer makes, file to pixbuf. Run by bench/mount.sh with GDK_PIXBUF_MODULE_FILE
// and XDG_DATA_DIRS naming a loader cache and MIME database that hold the B16 loader.
//   pixbuf_bench FOLDER [benchmark flags]   FOLDER holds KIND.b16 and KIND.png

#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/ratio_report.h"

namespace {

bool loads(const std::string &path) {
    GError *error = nullptr;
    GdkPixbuf *p = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (!p) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), error ? error->message : "not loaded");
        if (error) g_error_free(error);
        return false;
    }
    g_object_unref(p);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pixbuf_bench FOLDER [benchmark flags]\n");
        return 2;
    }
    const std::string folder = argv[1];
    argv[1] = argv[0];
    --argc;
    ++argv;
    std::vector<bench::Ratio> ratios;
    static std::vector<std::string> paths; // the benchmarks hold pointers into it
    paths.reserve(8);
    for (const char *kind : {"photo", "art", "gradient", "random"}) {
        const std::string b16 = folder + "/" + kind + ".b16", png = folder + "/" + kind + ".png";
        if (!loads(b16) || !loads(png)) return 2;
        for (const std::string &file : {b16, png}) {
            paths.push_back(file);
            const std::string *path = &paths.back();
            const std::string name = std::string(&file == &b16 || file == b16 ? "BM_PixbufB16/" : "BM_PixbufPng/") + kind;
            benchmark::RegisterBenchmark(name.c_str(), [path](benchmark::State &state) {
                for (auto _ : state) {
                    GdkPixbuf *p = gdk_pixbuf_new_from_file(path->c_str(), nullptr);
                    benchmark::DoNotOptimize(p);
                    g_object_unref(p);
                }
            })->UseRealTime()->Unit(benchmark::kMillisecond);
        }
        ratios.push_back({std::string("BM_PixbufB16/") + kind, std::string("BM_PixbufPng/") + kind, 1});
    }
    const bench::Times times = bench::run(argc, argv);
    return bench::report(times, ratios);
}
