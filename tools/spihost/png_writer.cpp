#include "tools/spihost/png_writer.h"

#include <string.h>

#include <limits>
#include <memory>
#include <new>

#if defined(SPIHOST_PNG_ZLIB)
#include <zlib.h>
#else
#include <libdeflate.h>
#endif

namespace spihost {

namespace {

constexpr size_t kChannels = 3;
constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kChunkFrame = 12; // length, type and CRC around the chunk's data
constexpr size_t kHeaderData = 13;

// The deflate library behind the writer: a zlib stream of `size` bytes into `out`
// (`room` bytes) at a level, and the CRC-32 that PNG chunks carry.
#if defined(SPIHOST_PNG_ZLIB)
// zlib's default level: its faster levels lose more size than they save time here. A
// palette picture has a third of the bytes, so it gets the best level.
constexpr int kLevel = 6;
constexpr int kPaletteLevel = 9;

size_t zlib_bound(size_t size) {
    return compressBound(static_cast<uLong>(size));
}

size_t zlib_compress(const uint8_t *in, size_t size, uint8_t *out, size_t room, int level) {
    uLongf written = static_cast<uLongf>(room);
    if (compress2(out, &written, in, static_cast<uLong>(size), level) != Z_OK) return 0;
    return written;
}

uint32_t crc_of(const uint8_t *p, size_t size) {
    return static_cast<uint32_t>(crc32(crc32(0, Z_NULL, 0), p, static_cast<uInt>(size)));
}
#else
// libdeflate's level 4 comes within a few per cent of its higher levels' sizes at a
// fraction of their time. A palette picture has a third of the bytes, so it gets level 7.
constexpr int kLevel = 4;
constexpr int kPaletteLevel = 7;

size_t zlib_bound(size_t size) {
    return libdeflate_zlib_compress_bound(nullptr, size);
}

size_t zlib_compress(const uint8_t *in, size_t size, uint8_t *out, size_t room, int level) {
    libdeflate_compressor *c = libdeflate_alloc_compressor(level);
    if (!c) return 0;
    const size_t written = libdeflate_zlib_compress(c, in, size, out, room);
    libdeflate_free_compressor(c);
    return written;
}

uint32_t crc_of(const uint8_t *p, size_t size) {
    return libdeflate_crc32(0, p, size);
}
#endif

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Writes one chunk's frame around the `size` data bytes already at `chunk + 8`: length,
// type and CRC. Answers the chunk's whole size.
size_t frame_chunk(uint8_t *chunk, const char type[4], size_t size) {
    put_be32(chunk, static_cast<uint32_t>(size));
    memcpy(chunk + 4, type, 4);
    put_be32(chunk + 8 + size, crc_of(chunk + 4, size + 4));
    return size + kChunkFrame;
}

// The five filter types of PNG's filter method 0.
enum FilterType : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// PNG's Paeth predictor, written without branches so that the compiler can take several
// bytes at a time.
inline uint8_t paeth_predictor(int a, int b, int c) {
    const int pa = b > c ? b - c : c - b; // |p - a| where p = a + b - c
    const int pb = a > c ? a - c : c - a; // |p - b|
    const int pc = a + b - 2 * c > 0 ? a + b - 2 * c : 2 * c - a - b;
    const int bc = pb <= pc ? b : c;
    return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : bc);
}

// Filters one row of `n` bytes of `bpp` bytes per pixel (`up` is the row above, all zero
// for the first row).
void filter_row(FilterType type, const uint8_t *row, const uint8_t *up, size_t n, size_t bpp, uint8_t *out) {
    const size_t head = bpp < n ? bpp : n; // the first pixel has no left neighbour
    switch (type) {
    case kNone:
        memcpy(out, row, n);
        break;
    case kSub:
        for (size_t i = 0; i < head; ++i) out[i] = row[i];
        for (size_t i = head; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
        break;
    case kUp:
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - up[i]);
        break;
    case kAverage:
        for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(row[i] - (up[i] >> 1));
        for (size_t i = head; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - ((row[i - bpp] + up[i]) >> 1));
        break;
    case kPaeth:
        for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(row[i] - up[i]);
        for (size_t i = head; i < n; ++i)
            out[i] = static_cast<uint8_t>(row[i] - paeth_predictor(row[i - bpp], up[i], up[i - bpp]));
        break;
    }
}

inline unsigned magnitude(int residue) {
    const int v = static_cast<int8_t>(static_cast<uint8_t>(residue));
    return static_cast<unsigned>(v < 0 ? -v : v);
}

// The filter, None or Up, that leaves the smallest residues in a row, their bytes read as
// signed differences (the usual estimate of how well a filtered row compresses). Rows
// like the ones above are told against them; rows of noise are left as they stand, where
// any prediction only adds to it. Sub, Average and Paeth seldom do better on these
// pictures and cost a pass each.
FilterType best_filter(const uint8_t *row, const uint8_t *up, size_t n) {
    size_t none = 0, vertical = 0;
    for (size_t i = 0; i < n; ++i) {
        none += magnitude(row[i]);
        vertical += magnitude(row[i] - up[i]);
    }
    return none <= vertical ? kNone : kUp;
}

// The colours of a picture that has at most 256 of them, and each pixel's index. Pictures
// drawn with few colours are written as palette pictures: a third of the bytes to filter
// and compress, and smaller files.
struct Palette {
    std::vector<uint8_t> colours;           // red-green-blue, in order of first use
    std::unique_ptr<uint8_t[]> indices;     // one per pixel, rows one after another
};

bool build_palette(const uint8_t *rgb, size_t width, size_t height, size_t stride, Palette *out) {
    constexpr size_t kSlots = 1024; // four times the most colours kept, so probes stay short
    constexpr uint32_t kEmpty = 0xFFFFFFFFu;
    uint32_t keys[kSlots];
    uint8_t values[kSlots];
    for (uint32_t &k : keys) k = kEmpty;
    out->colours.clear();
    out->colours.reserve(256 * kChannels);
    out->indices.reset(new (std::nothrow) uint8_t[width * height]);
    if (!out->indices) return false;
    uint32_t last = kEmpty;
    uint8_t last_index = 0;
    for (size_t y = 0; y < height; ++y) {
        const uint8_t *p = rgb + y * stride;
        uint8_t *index = out->indices.get() + y * width;
        for (size_t x = 0; x < width; ++x, p += kChannels) {
            const uint32_t colour = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
            if (colour != last) {
                size_t slot = (colour * 2654435761u) >> 22; // the top 10 bits: 0 to kSlots - 1
                while (keys[slot] != kEmpty && keys[slot] != colour) slot = (slot + 1) & (kSlots - 1);
                if (keys[slot] == kEmpty) {
                    if (out->colours.size() == 256 * kChannels) return false;
                    keys[slot] = colour;
                    values[slot] = static_cast<uint8_t>(out->colours.size() / kChannels);
                    out->colours.insert(out->colours.end(), p, p + kChannels);
                }
                last = colour;
                last_index = values[slot];
            }
            index[x] = last_index;
        }
    }
    return true;
}

} // namespace

std::vector<uint8_t> encode_png(const uint8_t *rgb, size_t width, size_t height, size_t stride, PngFilter filter) {
    std::vector<uint8_t> out;
    const size_t kPngLimit = 0x7FFFFFFF;
    if (width == 0 || height == 0 || width > kPngLimit || height > kPngLimit) return out;
    if (width * kChannels / kChannels != width || stride < width * kChannels) return out;
    // zlib counts in 32 bits on Windows; larger pictures are not ours to write.
    if (width * kChannels + 1 > std::numeric_limits<uint32_t>::max() / height) return out;

    // Few colours: the palette's indices are filtered instead, each row as it stands
    // (their differences mean nothing) except where the whole picture is told against
    // the row above.
    Palette palette;
    const bool indexed = build_palette(rgb, width, height, stride, &palette);
    const uint8_t *pixels = indexed ? palette.indices.get() : rgb;
    const size_t bpp = indexed ? 1 : kChannels;
    const size_t row_bytes = width * bpp;
    const size_t pixel_stride = indexed ? width : stride;
    const size_t filtered_row = row_bytes + 1;
    const size_t filtered_size = filtered_row * height;
    if (indexed && filter != PngFilter::up) filter = PngFilter::none;

    // Buffers the size of the picture are left unfilled until written: clearing them
    // first would cost a pass over each.
    std::unique_ptr<uint8_t[]> filtered(new (std::nothrow) uint8_t[filtered_size]);
    if (!filtered) return out;
    const std::vector<uint8_t> zeros(row_bytes, 0);
    for (size_t y = 0; y < height; ++y) {
        const uint8_t *row = pixels + y * pixel_stride;
        const uint8_t *up = y ? row - pixel_stride : zeros.data();
        uint8_t *dst = filtered.get() + y * filtered_row;
        const FilterType type = filter == PngFilter::up      ? kUp
                                : filter == PngFilter::none    ? kNone
                                : filter == PngFilter::paeth   ? kPaeth
                                                               : best_filter(row, up, row_bytes);
        dst[0] = type;
        filter_row(type, row, up, row_bytes, bpp, dst + 1);
    }

    const size_t bound = zlib_bound(filtered_size);
    const size_t palette_chunk = indexed ? kChunkFrame + palette.colours.size() : 0;
    const size_t idat_at = sizeof kSignature + kChunkFrame + kHeaderData + palette_chunk;
    const size_t room = idat_at + kChunkFrame + bound + kChunkFrame;
    std::unique_ptr<uint8_t[]> file(new (std::nothrow) uint8_t[room]);
    if (!file) return out;
    uint8_t *p = file.get();
    memcpy(p, kSignature, sizeof kSignature);
    uint8_t *header = p + sizeof kSignature;
    put_be32(header + 8, static_cast<uint32_t>(width));
    put_be32(header + 12, static_cast<uint32_t>(height));
    header[16] = 8;               // bits per channel or index
    header[17] = indexed ? 3 : 2; // colour type: palette, or red-green-blue
    header[18] = 0;               // deflate
    header[19] = 0;               // filter method 0
    header[20] = 0;               // not interlaced
    uint8_t *next = header + frame_chunk(header, "IHDR", kHeaderData);
    if (indexed) {
        memcpy(next + 8, palette.colours.data(), palette.colours.size());
        frame_chunk(next, "PLTE", palette.colours.size());
    }

    const size_t compressed = zlib_compress(filtered.get(), filtered_size, p + idat_at + 8, bound, indexed ? kPaletteLevel : kLevel);
    if (compressed == 0 || compressed > kPngLimit) return out;
    const size_t end_at = idat_at + frame_chunk(p + idat_at, "IDAT", compressed);
    frame_chunk(p + end_at, "IEND", 0);
    out.assign(p, p + end_at + kChunkFrame);
    return out;
}

} // namespace spihost
