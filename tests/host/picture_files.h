// Picture files that spihost writes (PNG or BMP), decoded back for comparison with the
// plug-in's bitmaps. For the tests that link stb_image (spi_stb).
#ifndef TESTS_HOST_PICTURE_FILES_H
#define TESTS_HOST_PICTURE_FILES_H

#include <string>

#include "stb_image.h"
#include "tests/host/fixtures.h"

namespace host {

// The picture's pixels, top line first, red-green-blue, with its size; empty when the
// file is not a picture stb_image reads.
inline Bytes picture_file_rgb(const std::string &path, int *width, int *height) {
    const Bytes file = read_file(path);
    int channels = 0;
    unsigned char *p = stbi_load_from_memory(file.data(), static_cast<int>(file.size()), width, height, &channels, 3);
    if (!p) return Bytes();
    Bytes rgb(p, p + static_cast<size_t>(*width) * *height * 3);
    stbi_image_free(p);
    return rgb;
}

} // namespace host

#endif
