// spihost's PNG writer: every file is well formed (each chunk's CRC checked here with a
// CRC written out bit by bit) and decodes with stb's reader to exactly the pixels given,
// for each filter, with and without a palette (at most 2, 4, 16 and 256 colours, and one
// more), for odd sizes and padded rows; and so does every picture of the benchmark's set
// (gradients, photo-like, dithered, flat and pixel art, line art, noise) as the picture
// plug-in decodes it, full and preview, with the filter the writer chooses, the same bytes
// on one thread or several. Sizes no PNG can have give no file.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bench/sample_pictures.h"
#include "stb_image.h"
#include "tests/host/plugin_host.h"
#include "tools/spihost/picture_files.h"
#include "tools/spihost/png_writer.h"

namespace {

using spihost::PngFilter;
using Bytes = std::vector<uint8_t>;

uint32_t crc32_bitwise(const uint8_t *p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The chunk types in order, after checking the signature and every chunk's length and
// CRC. Empty (with a failure) when the file is not well formed.
std::vector<std::string> chunk_types(const Bytes &png) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::string> types;
    if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0) {
        ADD_FAILURE() << "no PNG signature";
        return {};
    }
    for (size_t at = 8; at < png.size();) {
        if (png.size() - at < 12 || be32(&png[at]) > png.size() - at - 12) {
            ADD_FAILURE() << "a chunk runs past the end of the file";
            return {};
        }
        const size_t length = be32(&png[at]);
        const std::string type(reinterpret_cast<const char *>(&png[at + 4]), 4);
        EXPECT_EQ(be32(&png[at + 8 + length]), crc32_bitwise(&png[at + 4], length + 4)) << "CRC of " << type;
        types.push_back(type);
        at += 12 + length;
    }
    return types;
}

Bytes decoded(const Bytes &png, int *width, int *height) {
    int channels = 0;
    unsigned char *p = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), width, height, &channels, 3);
    if (!p) return {};
    Bytes out(p, p + static_cast<size_t>(*width) * *height * 3);
    stbi_image_free(p);
    return out;
}

struct Picture {
    const char *name;
    size_t width, height, colours; // colours: how many different ones; 0 for random bytes
};

// Top row first, `stride` bytes a row, the padding filled with bytes that must not show.
Bytes make_pixels(const Picture &p, size_t stride) {
    Bytes rgb(stride * p.height, 0xEE);
    uint32_t s = 0x2545F491u;
    for (size_t y = 0; y < p.height; ++y)
        for (size_t x = 0; x < p.width; ++x) {
            s ^= s << 13;
            s ^= s >> 17;
            s ^= s << 5;
            uint8_t *px = &rgb[y * stride + x * 3];
            if (p.colours == 0) {
                px[0] = static_cast<uint8_t>(s);
                px[1] = static_cast<uint8_t>(s >> 8);
                px[2] = static_cast<uint8_t>(s >> 16);
            } else {
                // Colour k of p.colours, every one of them used: the first ones in order,
                // then at random.
                const size_t k = (y * p.width + x) < p.colours ? (y * p.width + x) : s % p.colours;
                px[0] = static_cast<uint8_t>(k * 7);
                px[1] = static_cast<uint8_t>(k >> 3);
                px[2] = static_cast<uint8_t>(k * 13 + 1);
            }
        }
    return rgb;
}

Bytes packed(const Bytes &rgb, const Picture &p, size_t stride) {
    Bytes out;
    for (size_t y = 0; y < p.height; ++y)
        out.insert(out.end(), rgb.begin() + static_cast<std::ptrdiff_t>(y * stride),
                   rgb.begin() + static_cast<std::ptrdiff_t>(y * stride + p.width * 3));
    return out;
}

size_t distinct_colours(const Bytes &rgb) {
    std::set<uint32_t> colours;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) colours.insert(uint32_t(rgb[i]) << 16 | uint32_t(rgb[i + 1]) << 8 | rgb[i + 2]);
    return colours.size();
}

TEST(PngWriter, DecodesToThePixelsGivenForEveryFilterWithAndWithoutAPalette) {
    const Picture pictures[] = {
        {"one pixel", 1, 1, 1},
        {"one column", 1, 9, 0},
        {"one row", 33, 1, 0},
        {"2 colours", 640, 448, 2},
        {"3 colours, odd width", 641, 7, 3},
        {"16 colours", 640, 224, 16},
        {"17 colours, odd width", 33, 9, 17},
        {"256 colours", 640, 448, 256},
        {"257 colours", 640, 448, 257},
        {"random full picture", 640, 448, 0},
        {"random odd size", 37, 5, 0},
        {"few colours odd size", 13, 11, 5},
    };
    for (const Picture &p : pictures) {
        for (size_t padding : {size_t(0), size_t(5)}) {
            const size_t stride = p.width * 3 + padding;
            const Bytes rgb = make_pixels(p, stride);
            for (PngFilter filter : {PngFilter::none, PngFilter::sub, PngFilter::up, PngFilter::average, PngFilter::paeth,
                                     PngFilter::adaptive, PngFilter::chosen}) {
                SCOPED_TRACE(std::string(p.name) + ", filter " + std::to_string(static_cast<int>(filter)) +
                             ", padding " + std::to_string(padding));
                const Bytes png = spihost::encode_png(rgb.data(), p.width, p.height, stride, filter);
                const bool palette = distinct_colours(packed(rgb, p, stride)) <= 256;
                const std::vector<std::string> want = palette ? std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}
                                                              : std::vector<std::string>{"IHDR", "IDAT", "IEND"};
                EXPECT_EQ(chunk_types(png), want);
                int width = 0, height = 0;
                EXPECT_EQ(decoded(png, &width, &height), packed(rgb, p, stride));
                EXPECT_EQ(static_cast<size_t>(width), p.width);
                EXPECT_EQ(static_cast<size_t>(height), p.height);
            }
        }
    }
}

TEST(PngWriter, EveryBenchPictureAsDecodedComesBackExactly) {
    const host::Plugin marusk(host::plugin_file("marusk"));
    ASSERT_TRUE(marusk.loaded());
    for (const bench::SamplePicture &sample : bench::sample_pictures()) {
        const Bytes source = sample.make();
        for (const char *mode : {"GetPicture", "GetPreview"}) {
            SCOPED_TRACE(std::string(sample.name) + " " + mode);
            auto decode = marusk.get<spi_GetPicture>(mode);
            ASSERT_NE(decode, nullptr);
            HLOCAL header = nullptr, pixels = nullptr;
            ASSERT_EQ(decode(reinterpret_cast<const char *>(source.data()), static_cast<spi_offset>(source.size()),
                             SPI_FLAG_MEMORY_INPUT, &header, &pixels, nullptr, 0),
                      SPI_OK);
            spihost::Bitmap bitmap;
            ASSERT_TRUE(spihost::bitmap_from_blocks(host::take_block(header), host::take_block(pixels), &bitmap));
            const Bytes png = spihost::encode_image(bitmap, spihost::ImageFormat::png);
            EXPECT_FALSE(chunk_types(png).empty());
            // A large picture is compressed in parts, side by side: the file is the same
            // whatever the number of threads.
            EXPECT_TRUE(spihost::encode_image(bitmap, spihost::ImageFormat::png, 3) == png) << "on three threads";
            int width = 0, height = 0;
            EXPECT_TRUE(decoded(png, &width, &height) == bitmap.rgb) << "stb's reading";
            spihost::Bitmap back;
            std::string cause;
            EXPECT_TRUE(spihost::read_picture(png.data(), png.size(), &back, &cause)) << cause;
            EXPECT_TRUE(back.rgb == bitmap.rgb) << "spihost's own reading";
        }
    }
}

TEST(PngWriter, SizesNoPngCanHaveGiveNoFile) {
    const Bytes rgb(64 * 3 * 4, 0x55);
    // The positive control: the same picture with sizes a PNG can have.
    EXPECT_FALSE(spihost::encode_png(rgb.data(), 64, 4, 64 * 3, PngFilter::up).empty());
    struct Case {
        const char *what;
        size_t width, height, stride;
    } cases[] = {
        {"no columns", 0, 4, 64 * 3},
        {"no rows", 64, 0, 64 * 3},
        {"rows shorter than the width", 64, 4, 64 * 3 - 1},
        {"wider than 2^31 - 1", size_t(0x80000000u), 1, size_t(0x80000000u) * 3},
    };
    for (const Case &c : cases)
        EXPECT_TRUE(spihost::encode_png(rgb.data(), c.width, c.height, c.stride, PngFilter::up).empty()) << c.what;
}

} // namespace
