// png_pixels FILE...: prints each PNG's size and a hash of its decoded pixels (red, green,
// blue), so that pictures written by different encoders can be compared by what they show.
// Exits 1 when a file cannot be read or decoded.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "stb_image.h"

int main(int argc, char **argv) {
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<unsigned char> file;
        if (FILE *f = std::fopen(argv[i], "rb")) {
            unsigned char chunk[65536];
            for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) file.insert(file.end(), chunk, chunk + n);
            std::fclose(f);
        }
        int width = 0, height = 0, channels = 0;
        unsigned char *p = file.empty() ? nullptr
                                        : stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &width,
                                                                &height, &channels, 3);
        if (!p) {
            std::fprintf(stderr, "png_pixels: cannot decode %s\n", argv[i]);
            status = 1;
            continue;
        }
        uint64_t hash = 14695981039346656037ull; // FNV-1a
        for (size_t k = 0; k < static_cast<size_t>(width) * height * 3; ++k) hash = (hash ^ p[k]) * 1099511628211ull;
        stbi_image_free(p);
        std::printf("%d x %d %016llx\n", width, height, static_cast<unsigned long long>(hash));
    }
    return status;
}
