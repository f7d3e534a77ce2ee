// spihost's PNG writer: every file is well formed (each chunk's CRC checked here with a
// CRC written out bit by bit) and decodes with stb's reader to exactly the pixels given,
// for each filter, with and without a palette (at most 2, 4, 16 and 256 colours, and one
// more), for odd sizes and padded rows; and so does every picture of the benchmark's set
// (gradients, photo-like, dithered, flat and pixel art, line art, noise) as the picture
// plug-in decodes it, full and preview, with the filter the writer chooses, the same bytes
// on one thread or several. Sizes no PNG can have give no file. The writer's own deflate
// encoder for sparse pictures makes streams that zlib inflates to exactly their input,
// whatever the bytes.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/sample_pictures.h"
#include "stb_image.h"
#include "tests/host/plugin_host.h"
#include "tools/spihost/picture_files.h"
#include "tools/spihost/png_writer.h"
#include "tools/spihost/sparse_deflate.h"

#include <zlib.h>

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

// What zlib inflates a raw deflate stream to; with a failure when it is not one whole
// stream.
Bytes inflated(const Bytes &stream, size_t expected) {
    Bytes out(expected + 1);
    z_stream z;
    std::memset(&z, 0, sizeof z);
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    z.next_in = const_cast<Bytes::value_type *>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << (z.msg ? z.msg : "");
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the last block";
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

TEST(SparseDeflate, InflatesToItsInputWhateverTheBytes) {
    std::mt19937 generator(0x2545F491u);
    auto noise = [&] { return static_cast<uint8_t>(generator() >> 24); };
    // Rows of a diagonal ramp's residues: a value every 123 bytes, each row the one before
    // shifted, so that the repeats lie rows back behind runs of zero.
    Bytes ramp(300 * 1921, 0);
    for (size_t y = 0; y < 300; ++y)
        for (size_t x = (y * 1912) % 123; x < 1921; x += 123) ramp[y * 1921 + x] = static_cast<uint8_t>(8 + (x / 123 + y) % 5 / 4);
    // The same 1,000 noisy bytes exactly as far back as a match may reach, and one byte
    // further.
    Bytes window(32768 + 1000, 0), beyond(32769 + 1000, 0);
    for (size_t i = 0; i < 1000; ++i) window[i] = window[32768 + i] = beyond[i] = beyond[32769 + i] = noise();
    // Matches at distances of 17 of deflate's distance codes, their counts as skewed as
    // Fibonacci's numbers (the farthest once, the nearest 1,597 times) beside as many
    // runs of zero, so that Huffman's codes for the distances would run past the 15 bits
    // deflate allows: four bytes that occur nowhere else, then the same again that far on.
    static const size_t kDistances[] = {1025, 769, 513, 385, 257, 193, 129, 97, 65, 49, 33, 25, 17, 13, 9, 7, 5};
    Bytes skewed;
    uint32_t unit = 0;
    for (uint32_t k = 0, a = 1, b = 1; k < 17; ++k, b = a + b, a = b - a)
        for (uint32_t n = 0; n < a; ++n, ++unit) {
            const uint8_t once[4] = {static_cast<uint8_t>(1 + unit % 255), static_cast<uint8_t>(1 + unit / 255 % 255), 0xFF, 0xFE};
            skewed.insert(skewed.end(), 260, 0);
            skewed.insert(skewed.end(), once, once + 4);
            skewed.insert(skewed.end(), kDistances[k] - 4, 0);
            skewed.insert(skewed.end(), once, once + 4);
        }
    Bytes random(200000), few_far(100000, 0);
    for (uint8_t &b : random) b = noise();
    // Three-byte repeats (the shortest match) close by and far back.
    for (size_t i = 0; i < few_far.size(); i += 5000) few_far[i] = 1, few_far[i + 1] = 2, few_far[i + 2] = 3;
    struct Case {
        const char *what;
        Bytes bytes;
    } cases[] = {
        {"nothing", {}},
        {"one byte", {7}},
        {"three zeros", Bytes(3, 0)},
        {"zeros longer than a match", Bytes(100000, 0)},
        {"a value after zeros at the start", [] { Bytes b(40, 0); b[39] = 1; return b; }()},
        {"a value, then zeros to the end", [] { Bytes b(1000, 0); b[0] = 5; return b; }()},
        {"a ramp's residues", ramp},
        {"repeats exactly a window back", window},
        {"repeats a byte beyond the window", beyond},
        {"distances of skewed counts", skewed},
        {"noise, many blocks", random},
        {"three-byte repeats far apart", few_far},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes stream = spihost::deflate_sparse(c.bytes.data(), c.bytes.size());
        ASSERT_FALSE(stream.empty());
        EXPECT_TRUE(inflated(stream, c.bytes.size()) == c.bytes);
    }
    // Sparse bytes come out small: the ramp's 576,300 bytes in well under a hundredth.
    EXPECT_LT(spihost::deflate_sparse(ramp.data(), ramp.size()).size(), ramp.size() / 100);
}

TEST(SparseDeflate, PartsJoinedAreOneStream) {
    // The ramp's rows in three parts (one empty), each looking back into the one before:
    // the streams one after the other inflate to the whole.
    Bytes ramp(60 * 1921, 0);
    for (size_t y = 0; y < 60; ++y)
        for (size_t x = (y * 1912) % 123; x < 1921; x += 123) ramp[y * 1921 + x] = static_cast<uint8_t>(8 + y % 2);
    const size_t cuts[] = {0, 20 * 1921 + 7, 20 * 1921 + 7, ramp.size()};
    Bytes joined;
    for (size_t k = 0; k + 1 < sizeof cuts / sizeof cuts[0]; ++k) {
        const Bytes part = spihost::deflate_sparse_part(ramp.data(), cuts[k], cuts[k + 1], k + 2 == sizeof cuts / sizeof cuts[0]);
        ASSERT_FALSE(part.empty());
        joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(inflated(joined, ramp.size()) == ramp);
}

} // namespace
