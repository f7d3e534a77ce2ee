// spihost's picture reader, called directly: PNG files of every colour type, bit depth
// and interlacing decode to the pixels they hold; damaged and hostile files (a flipped
// byte, a wrong CRC anywhere, data cut short or going on past the picture, a zlib bomb,
// a huge header, unknown critical chunks, bad filters and palette indices) are refused
// with their cause, each beside the same file undamaged as its positive control. Where
// the tree reads with libpng, the second decoder (zlib and our own unfiltering, the one
// the Windows tree uses) must give the same answer for every file. BMP files likewise.

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tools/spihost/picture_files.h"

namespace {

using Bytes = std::vector<uint8_t>;
using spihost::Bitmap;

// A xorshift generator (shifts 13, 17, 5), so every run gives the same pictures for the same seed.
// A state of zero would stay zero; the default state is nonzero, and the seeds passed in below run
// from 1 upward.
struct Random {
    uint32_t s = 0x2545F491u;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
};

// Most significant byte first, as PNG stores chunk lengths, CRCs and the IHDR width and height:
// 640 becomes 00 00 02 80.
void put_be32(Bytes &out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A chunk is its body length, then the four type letters and body, then a CRC. The length counts
// the body only, while zlib's crc32 is taken over type and body together.
void add_chunk(Bytes &png, const std::string &type, const Bytes &body) {
    put_be32(png, static_cast<uint32_t>(body.size()));
    Bytes typed(type.begin(), type.end());
    typed.insert(typed.end(), body.begin(), body.end());
    png.insert(png.end(), typed.begin(), typed.end());
    put_be32(png, static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

// A PNG made here, sample by sample: each sample a value of `depth` bits, pixels in rows.
struct Png {
    // The defaults are the 640 x 224 preview size that the refusal causes below accept, in colour
    // type 2 (RGB) at 8 bits. Every case starts from these and changes only what it needs.
    uint32_t width = 640, height = 224;
    int colour = 2, depth = 8;
    bool interlaced = false;
    std::vector<uint16_t> samples;
    // Each entry is a chunk type and its body, written in this order by file(); a PLTE entry here
    // is also where expected() finds the palette.
    std::vector<std::pair<std::string, Bytes>> before; // chunks between IHDR and IDAT
    std::vector<std::pair<std::string, Bytes>> after;  // between the image data and IEND
    // file() splits the zlib stream into this many IDAT chunks of nearly equal size.
    size_t idat_pieces = 1;
    bool empty_idat_between = false;

    // Samples per pixel by PNG colour type: 2 (RGB) has 3, 4 (grey and alpha) has 2, 6 (RGBA) has
    // 4; grey (0) and palette (3) have one.
    int channels() const { return colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1; }

    // Random samples (palette indices below `colours` when given).
    void fill(uint32_t seed, unsigned colours = 0) {
        // The samples are width x height x channels values, row by row. Without `colours` each
        // value keeps the low `depth` bits; with it the value is taken modulo `colours`, so
        // fill(9, 15) on 4-bit grey gives 0 to 14 and never the key 15.
        Random r{seed};
        samples.resize(static_cast<size_t>(width) * height * channels());
        const unsigned top = (1u << depth) - 1;
        for (uint16_t &s : samples) s = static_cast<uint16_t>(colours ? r.next() % colours : r.next() & top);
    }

    // The rows of one pass, each filtered with a type that changes from row to row.
    void filtered_pass(size_t x0, size_t y0, size_t dx, size_t dy, Bytes &out) const {
        // Counts the columns and rows of the pass that start at (x0, y0) with steps dx and dy,
        // rounding up: width 640, x0 4, dx 8 gives (640 - 4 + 7) / 8 = 80 columns.
        const size_t w = width > x0 ? (width - x0 + dx - 1) / dx : 0, h = height > y0 ? (height - y0 + dy - 1) / dy : 0;
        // A pass with no columns or no rows adds nothing to the stream, not even filter bytes, as
        // Adam7 requires for small pictures.
        if (!w || !h) return;
        // Bits per pixel and bytes per row: RGB at 8 bits and width 640 gives 24 bits and 1920
        // bytes; grey at 1 bit gives 80 bytes. bpp is the byte distance the filters look back, at
        // least one byte for depths below 8.
        const size_t bits = static_cast<size_t>(channels()) * depth, n = (w * bits + 7) / 8;
        const size_t bpp = bits >= 8 ? bits / 8 : 1;
        // The row above the first row of each pass counts as all zeros, which is why `previous`
        // starts zeroed on every call.
        Bytes previous(n, 0), row(n);
        for (size_t y = 0; y < h; ++y) {
            // Samples below 8 bits are OR-ed into their byte, so the row must be cleared before
            // each new one is packed.
            std::fill(row.begin(), row.end(), 0);
            for (size_t x = 0; x < w; ++x)
                for (int c = 0; c < channels(); ++c) {
                    // The sample's position in the whole picture: row y0 + y * dy, column x0 + x *
                    // dx.
                    const uint16_t v = samples[((y0 + y * dy) * width + x0 + x * dx) * channels() + c];
                    const size_t bit = (x * channels() + c) * depth;
                    if (depth == 16) {
                        row[bit / 8] = static_cast<uint8_t>(v >> 8);
                        row[bit / 8 + 1] = static_cast<uint8_t>(v);
                    } else {
                        // Packs the leftmost sample into the highest bits: at depth 2, a sample
                        // starting at bit 2 of its byte is shifted left by 8 - 2 - 2 = 4.
                        row[bit / 8] |= static_cast<uint8_t>(v << (8 - depth - bit % 8));
                    }
                }
            // The filter type cycles through 0 to 4 (none, sub, up, average, Paeth) from row to
            // row, so each pass uses every filter once its rows are many enough.
            const uint8_t type = static_cast<uint8_t>(y % 5);
            out.push_back(type);
            for (size_t i = 0; i < n; ++i) {
                // a is the byte one pixel to the left, b the byte above, c the byte above and to
                // the left, each zero outside the row. Paeth picks the one of them nearest to a +
                // b - c, preferring a, then b, then c on ties.
                const int a = i >= bpp ? row[i - bpp] : 0, b = previous[i], c = i >= bpp ? previous[i - bpp] : 0;
                const int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
                const int predicted = type == 0 ? 0
                                      : type == 1 ? a
                                      : type == 2 ? b
                                      : type == 3 ? (a + b) / 2
                                                  : (pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
                // The difference is stored modulo 256 by the cast, as the PNG filters define it.
                out.push_back(static_cast<uint8_t>(row[i] - predicted));
            }
            // Filters predict from the unfiltered bytes of the row above, so the packed row is
            // kept rather than its filtered bytes.
            previous = row;
        }
    }

    // The uncompressed stream: one filter byte before each row's bytes, for one pass, or for
    // Adam7's seven passes in order, each given as start column, start row, column step and row
    // step.
    Bytes image_data() const {
        Bytes raw;
        if (!interlaced) {
            filtered_pass(0, 0, 1, 1, raw);
        } else {
            const size_t adam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
            for (const auto &p : adam7) filtered_pass(p[0], p[1], p[2], p[3], raw);
        }
        return raw;
    }

    // Wraps `raw` in a zlib stream at level 6. compressBound gives room for the worst case, and
    // the buffer is then cut to the size actually written.
    static Bytes compressed(const Bytes &raw) {
        uLongf size = compressBound(static_cast<uLong>(raw.size()));
        Bytes z(size);
        EXPECT_EQ(compress2(z.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6), Z_OK);
        z.resize(size);
        return z;
    }

    // Signature, a 13-byte IHDR (width, height, depth, colour type, compression 0, filter 0,
    // interlace flag), the `before` chunks, the IDAT chunks, the `after` chunks, then IEND. A
    // given zlib stream replaces the one made from the samples, so a file's header and data can be
    // made to disagree.
    Bytes file(const Bytes *zlib_stream = nullptr) const {
        Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        Bytes header;
        put_be32(header, width);
        put_be32(header, height);
        header.insert(header.end(), {static_cast<uint8_t>(depth), static_cast<uint8_t>(colour), 0, 0,
                                     static_cast<uint8_t>(interlaced ? 1 : 0)});
        add_chunk(png, "IHDR", header);
        for (const auto &c : before) add_chunk(png, c.first, c.second);
        const Bytes z = zlib_stream ? *zlib_stream : compressed(image_data());
        // Rounds the piece size up: a 1000-byte stream in 7 pieces gives 143 bytes each and 142 in
        // the last. The `k == 0` test writes one IDAT even for an empty stream, which the
        // empty-data case needs.
        const size_t piece = (z.size() + idat_pieces - 1) / idat_pieces;
        for (size_t at = 0, k = 0; at < z.size() || k == 0; at += piece, ++k) {
            add_chunk(png, "IDAT", Bytes(z.begin() + at, z.begin() + std::min(z.size(), at + piece)));
            // An IDAT with an empty body, right after the first piece.
            if (empty_idat_between && k == 0) add_chunk(png, "IDAT", {});
        }
        for (const auto &c : after) add_chunk(png, c.first, c.second);
        add_chunk(png, "IEND", {});
        return png;
    }

    // The pixels a reader must give: low depths scaled by repeating their bits, 16-bit
    // samples rounded, palettes looked up, grey copied to three channels.
    Bytes expected() const {
        // Alpha samples are not used here: colour types 4 and 6 take only their grey or RGB
        // samples, since opaque pixels must read like the same picture without alpha.
        Bytes rgb;
        const Bytes *palette = nullptr;
        for (const auto &c : before)
            if (c.first == "PLTE") palette = &c.second;
        for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
            const uint16_t *s = &samples[i * channels()];
            // 16-bit samples are rounded to the nearest 8-bit value, so 65535 becomes 255 and 128
            // becomes 0. Lower depths repeat their bits until the byte is full: the 2-bit value 2
            // (10) becomes 10101010 = 170, and the 1-bit value 1 becomes 255.
            auto eight = [&](uint16_t v) -> uint8_t {
                if (depth == 16) return static_cast<uint8_t>((v * 255u + 32767u) / 65535u);
                unsigned out = 0;
                for (int bit = 0; bit < 8; bit += depth) out = (out << depth) | v;
                return static_cast<uint8_t>(out);
            };
            if (colour == 3) {
                // Palette entries are 3 bytes (red, green, blue), so index k starts at byte 3k of
                // the PLTE body.
                rgb.insert(rgb.end(), palette->begin() + s[0] * 3, palette->begin() + s[0] * 3 + 3);
            } else if (colour == 2 || colour == 6) {
                for (int c = 0; c < 3; ++c) rgb.push_back(eight(s[c]));
            } else {
                rgb.insert(rgb.end(), 3, eight(s[0]));
            }
        }
        return rgb;
    }
};

Bytes palette_of(unsigned colours) {
    Bytes p;
    // Entry k is (k * 37, 255 - k, k * 11 + 3), each kept to its low 8 bits by the cast: k = 2
    // gives 74, 253, 25.
    for (unsigned k = 0; k < colours; ++k) p.insert(p.end(), {uint8_t(k * 37), uint8_t(255 - k), uint8_t(k * 11 + 3)});
    return p;
}

// Every sample at its largest: fully opaque alpha.
void opaque_alpha(Png &p) {
    // Alpha is the last sample of each pixel, set to the largest value of the depth: 255 at 8
    // bits, 65535 at 16.
    for (size_t i = p.channels() - 1; i < p.samples.size(); i += p.channels())
        p.samples[i] = static_cast<uint16_t>((1u << p.depth) - 1);
}

struct Answer {
    bool ok = false;
    Bitmap bitmap;
    std::string cause;
};

// Reads with the chosen PNG decoder; the cause is written only through the pointer given, and it
// stays empty when the read succeeds.
Answer read_with(const Bytes &file, spihost::PngDecoder decoder) {
    Answer a;
    a.ok = spihost::read_png(file.data(), file.size(), decoder, &a.bitmap, &a.cause);
    return a;
}

// Reads through the entry point encode uses; where libpng is in the tree, the zlib decoder
// must agree exactly.
Answer read(const Bytes &file) {
    Answer a;
    a.ok = spihost::read_picture(file.data(), file.size(), &a.bitmap, &a.cause);
    // The second reading is only for PNG files, told apart by their first signature byte 0x89; BMP
    // files begin with 'B'. The zlib decoder must agree on success, on the exact wording of the
    // cause and on every pixel byte.
    if (spihost::png_decoder_has_libpng() && file.size() > 1 && file[0] == 0x89) {
        const Answer z = read_with(file, spihost::PngDecoder::zlib);
        EXPECT_EQ(z.ok, a.ok) << "the zlib decoder: " << z.cause;
        EXPECT_EQ(z.cause, a.cause);
        EXPECT_TRUE(z.bitmap.rgb == a.bitmap.rgb) << "the zlib decoder's pixels";
    }
    return a;
}

// The comparison in read() runs only where the tree has libpng: said here, visibly.
TEST(PictureFiles, TheTwoPngDecodersAreHeldToEachOther) {
#if defined(_WIN32)
    // Only a Windows build may lack libpng, and then the test is skipped; every other build must
    // have it, or the cross-check in read() would never run there.
    if (!spihost::png_decoder_has_libpng())
        GTEST_SKIP() << "no libpng in the Windows tree: its one decoder (zlib and our unfiltering) is held to libpng in "
                        "the native tree, file by file";
#endif
    EXPECT_TRUE(spihost::png_decoder_has_libpng()) << "the native tree reads PNG with libpng";
}

struct Valid {
    const char *what;
    std::function<void(Png &)> make;
};

// Each case builds a valid file of one kind and must read back at its size with exactly the pixels
// expected() gives.
TEST(PictureFiles, EveryKindOfPngDecodesToItsPixels) {
    const Valid cases[] = {
        {"RGB, 8 bits", [](Png &p) { p.fill(1); }},
        {"RGB, 16 bits (rounded to 8)", [](Png &p) { p.depth = 16, p.fill(2); }},
        {"full picture, 640 x 448", [](Png &p) { p.height = 448, p.fill(3); }},
        {"grey, 1 bit", [](Png &p) { p.colour = 0, p.depth = 1, p.fill(4); }},
        {"grey, 2 bits", [](Png &p) { p.colour = 0, p.depth = 2, p.fill(5); }},
        {"grey, 4 bits", [](Png &p) { p.colour = 0, p.depth = 4, p.fill(6); }},
        {"grey, 8 bits", [](Png &p) { p.colour = 0, p.fill(7); }},
        {"grey, 16 bits", [](Png &p) { p.colour = 0, p.depth = 16, p.fill(8); }},
        {"grey with an unused transparent key",
         [](Png &p) { p.colour = 0, p.depth = 4, p.fill(9, 15), p.before = {{"tRNS", {0, 15}}}; }},
        {"palette, 1 bit", [](Png &p) { p.colour = 3, p.depth = 1, p.fill(10, 2), p.before = {{"PLTE", palette_of(2)}}; }},
        {"palette, 2 bits", [](Png &p) { p.colour = 3, p.depth = 2, p.fill(11, 3), p.before = {{"PLTE", palette_of(3)}}; }},
        {"palette, 4 bits", [](Png &p) { p.colour = 3, p.depth = 4, p.fill(12, 16), p.before = {{"PLTE", palette_of(16)}}; }},
        {"palette, 8 bits, opaque tRNS",
         [](Png &p) { p.colour = 3, p.fill(13, 200), p.before = {{"PLTE", palette_of(200)}, {"tRNS", Bytes(100, 255)}}; }},
        {"grey and alpha, all opaque", [](Png &p) { p.colour = 4, p.fill(14), opaque_alpha(p); }},
        {"RGBA, 16 bits, all opaque", [](Png &p) { p.colour = 6, p.depth = 16, p.fill(15), opaque_alpha(p); }},
        {"interlaced RGB", [](Png &p) { p.interlaced = true, p.fill(16); }},
        {"interlaced full picture, grey 1 bit", [](Png &p) { p.interlaced = true, p.height = 448, p.colour = 0, p.depth = 1, p.fill(17); }},
        {"interlaced palette, 4 bits",
         [](Png &p) { p.interlaced = true, p.colour = 3, p.depth = 4, p.fill(18, 9), p.before = {{"PLTE", palette_of(9)}}; }},
        {"image data in many chunks, one of them empty", [](Png &p) { p.fill(19), p.idat_pieces = 7, p.empty_idat_between = true; }},
        {"notes, colour facts and a private chunk, skipped",
         [](Png &p) {
             p.fill(20);
             // Each of these chunk types starts with a lower-case letter, which PNG uses to mark a
             // chunk that a reader may skip; the 5000-byte private one checks that a large body is
             // stepped over.
             p.before = {{"gAMA", {0, 0, 177, 143}}, {"tEXt", {'T', 'i', 't', 'l', 'e', 0, 'x'}}, {"prVt", Bytes(5000, 7)},
                         {"iCCP", {'p', 0, 0, 1, 2, 3}}};
             // A chunk after the image data, before IEND.
             p.after = {{"tIME", {7, 234, 1, 2, 3, 4, 5}}};
         }},
    };
    // A fresh Png per case, so nothing set by one case carries into the next; SCOPED_TRACE names
    // the failing case.
    for (const Valid &c : cases) {
        SCOPED_TRACE(c.what);
        Png p;
        c.make(p);
        const Answer a = read(p.file());
        ASSERT_TRUE(a.ok) << a.cause;
        EXPECT_EQ(a.bitmap.width, static_cast<int>(p.width));
        EXPECT_EQ(a.bitmap.height, static_cast<int>(p.height));
        EXPECT_TRUE(a.bitmap.rgb == p.expected()) << "pixels";
    }
}

// Damage done to an otherwise valid file, and the cause the refusal must name.
struct Hostile {
    const char *what;
    std::function<void(Png &)> make;          // the valid file (the positive control)
    std::function<void(Png &, Bytes &)> harm; // the same file damaged
    const char *cause;
};

// The big-endian length of the chunk starting at `at`, read the way put_be32 wrote it.
size_t length_at(const Bytes &file, size_t at) {
    return (size_t(file[at]) << 24) | (size_t(file[at + 1]) << 16) | (size_t(file[at + 2]) << 8) | file[at + 3];
}

// Walks chunks from just after the 8-byte signature: 4 length bytes, 4 type bytes, the body and 4
// CRC bytes, so the next chunk starts 12 + length later. Gives the offset of the first match's
// length field, or 0 after recording a failure.
size_t find(const Bytes &file, const char *type) {
    for (size_t at = 8; at + 8 <= file.size();) {
        const size_t length = length_at(file, at);
        if (std::memcmp(&file[at + 4], type, 4) == 0) return at;
        at += 12 + length;
    }
    ADD_FAILURE() << "no " << type << " chunk";
    return 0;
}

// Recomputes the CRC of the chunk at `at`, so that damage inside it reaches the decoder.
void fix_crc(Bytes &file, size_t at) {
    // The CRC covers the 4 type bytes and the body, starting 4 bytes into the chunk, and is stored
    // right after the body.
    const size_t length = length_at(file, at);
    const uint32_t crc = static_cast<uint32_t>(crc32(0, &file[at + 4], static_cast<uInt>(length + 4)));
    for (int i = 0; i < 4; ++i) file[at + 8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
}

// The file rebuilt around another zlib stream.
Bytes with_stream(const Png &p, const Bytes &stream) {
    // p's own fields still write IHDR, so a stream built for another size or cut short goes into a
    // header that disagrees with it.
    return p.file(&stream);
}

TEST(PictureFiles, DamagedAndHostilePngsAreRefusedWithTheirCause) {
    // Positive controls of the default 640 x 224 RGB picture, filled with one fixed seed.
    const auto rgb = [](Png &p) { p.fill(31); };
    const Hostile cases[] = {
        {"a flipped byte inside IDAT", rgb, [](Png &, Bytes &f) { f[find(f, "IDAT") + 200] ^= 1; },
         "is a damaged PNG picture: the checksum (CRC) of its IDAT chunk does not match the chunk"},
        {"a flipped byte inside IDAT, its CRC made to fit", rgb,
         [](Png &, Bytes &f) {
             // 2000 bytes into the IDAT body, past the zlib header. Only the common start of the
             // cause is checked, since the reason given depends on how the changed stream fails to
             // inflate.
             const size_t at = find(f, "IDAT");
             f[at + 8 + 2000] ^= 0x10;
             fix_crc(f, at);
         },
         "is a damaged PNG picture: "},
        {"the image data's own checksum wrong, the CRC made to fit", rgb,
         [](Png &, Bytes &f) {
             const size_t at = find(f, "IDAT");
             // With a single IDAT the body ends with the zlib stream's Adler-32 checksum, so this
             // flips its last byte.
             f[at + 8 + length_at(f, at) - 1] ^= 0xFF;
             fix_crc(f, at);
         },
         "is a damaged PNG picture: the checksum of its image data does not match the data"},
        {"a wrong CRC in a chunk no reader needs", [](Png &p) { p.fill(32), p.before = {{"tEXt", {'a', 0, 'b'}}}; },
         [](Png &, Bytes &f) { f[find(f, "tEXt") + 8 + 3] ^= 1; },
         "the checksum (CRC) of its tEXt chunk does not match the chunk"},
        {"a wrong CRC in the header", rgb, [](Png &, Bytes &f) { f[8 + 8 + 13] ^= 1; },
         "the checksum (CRC) of its IHDR chunk does not match the chunk"},
        {"one empty IDAT chunk and no other", rgb, [](Png &p, Bytes &f) { f = with_stream(p, {}); },
         "is a damaged PNG picture: its image data is cut short"},
        {"the zlib stream cut short", rgb,
         [](Png &p, Bytes &f) {
             Bytes z = Png::compressed(p.image_data());
             z.resize(z.size() / 2);
             f = with_stream(p, z);
         },
         "is a damaged PNG picture: its image data is cut short"},
        {"the zlib stream ends before the last row", rgb,
         [](Png &p, Bytes &f) {
             // A complete, valid zlib stream that holds 100 bytes fewer than the rows need.
             Bytes raw = p.image_data();
             raw.resize(raw.size() - 100);
             f = with_stream(p, Png::compressed(raw));
         },
         "is a damaged PNG picture: its image data is cut short"},
        {"a zlib bomb: image data going on for 256 MiB", rgb,
         [](Png &p, Bytes &f) {
             // The picture's own data, then 256 MiB of zeros: about 260 KB compressed.
             z_stream z{};
             deflateInit(&z, 9);
             Bytes out(1 << 20), stream;
             // Deflate is called until all input is taken, and when finishing until the stream
             // ends; each call drains at most 1 MiB of output into `stream`.
             auto feed = [&](const Bytes &in, int flush) {
                 z.next_in = const_cast<uint8_t *>(in.data());
                 z.avail_in = static_cast<uInt>(in.size());
                 int r;
                 do {
                     z.next_out = out.data();
                     z.avail_out = static_cast<uInt>(out.size());
                     r = deflate(&z, flush);
                     stream.insert(stream.end(), out.data(), out.data() + (out.size() - z.avail_out));
                 } while (z.avail_in || (flush == Z_FINISH && r != Z_STREAM_END));
             };
             feed(p.image_data(), Z_NO_FLUSH);
             const Bytes zeros(1 << 20, 0);
             for (int mib = 0; mib < 256; ++mib) feed(zeros, Z_NO_FLUSH);
             feed({}, Z_FINISH);
             deflateEnd(&z);
             // The long stream goes out in 16 IDAT chunks.
             p.idat_pieces = 16;
             f = with_stream(p, stream);
         },
         "is a damaged PNG picture: its image data goes on past the picture's last row"},
        {"a header of 30000 x 30000", rgb,
         [](Png &p, Bytes &f) {
             // The stream holds 640 x 224 pixels while the header claims 30000 x 30000.
             const Bytes stream = Png::compressed(p.image_data());
             p.width = p.height = 30000;
             f = with_stream(p, stream);
         },
         "is 30000 x 30000; a B16 picture is encoded from 640 x 224 (the preview) or 640 x 448 (the full picture)"},
        {"a header of 640 x 300", rgb,
         [](Png &p, Bytes &f) {
             // A file that is consistent with itself, refused only for its size.
             p.height = 300;
             p.fill(33);
             f = p.file();
         },
         "is 640 x 300; a B16 picture is encoded from"},
        {"the file cut short inside IDAT", rgb, [](Png &, Bytes &f) { f.resize(find(f, "IDAT") + 1000); },
         "is a damaged PNG picture: it is cut short (the file ends inside its IDAT chunk)"},
        {"the file cut short before IEND", rgb, [](Png &, Bytes &f) { f.resize(f.size() - 12); },
         "is a damaged PNG picture: it is cut short (it ends before its last chunk, IEND)"},
        {"the file cut short inside the header", rgb, [](Png &, Bytes &f) { f.resize(20); },
         "is a damaged PNG picture: it is cut short"},
        {"an unknown filter type", rgb,
         [](Png &p, Bytes &f) {
             // Each row here is 1 filter byte plus 640 x 3 = 1920 pixel bytes, 1921 in all, so
             // byte 1921 x 5 is row 5's filter byte; 5 is one past Paeth's 4.
             Bytes raw = p.image_data();
             raw[1921 * 5] = 5;
             f = with_stream(p, Png::compressed(raw));
         },
         "is a damaged PNG picture: a row of its image data has an unknown filter type"},
        {"a palette index past the palette",
         [](Png &p) { p.colour = 3, p.fill(34, 5), p.before = {{"PLTE", palette_of(5)}}; },
         [](Png &p, Bytes &f) {
             // fill(34, 5) keeps every index below 5, so these two distinct pixels are the only
             // ones outside the 5-entry palette.
             p.samples[1000] = 5;
             p.samples[9] = 200;
             f = p.file();
         },
         "is a damaged PNG picture: 2 pixels use colours its palette (of 5) does not have"},
        {"a palette picture without a palette", [](Png &p) { p.colour = 3, p.fill(35, 5), p.before = {{"PLTE", palette_of(5)}}; },
         [](Png &p, Bytes &f) {
             p.before.clear();
             f = p.file();
         },
         "is a damaged PNG picture: it has no palette (PLTE) for its colour indices"},
        {"an unknown critical chunk", rgb,
         [](Png &p, Bytes &f) {
             // A chunk type starting with an upper-case letter marks a chunk that a reader must
             // understand.
             p.before = {{"ZZZZ", {1, 2}}};
             f = p.file();
         },
         "is a PNG picture with a chunk (ZZZZ) that is needed to read it and that no PNG reader knows"},
        {"an invalid bit depth", rgb, [](Png &, Bytes &f) { f[8 + 8 + 8] = 3, fix_crc(f, 8); },
         "is a damaged PNG picture: its header chunk (IHDR) describes no valid picture"},
        {"image data split by another chunk", [](Png &p) { p.fill(36), p.idat_pieces = 2; },
         [](Png &, Bytes &f) {
             Bytes text;
             add_chunk(text, "tEXt", {'a', 0, 'b'});
             const size_t first = find(f, "IDAT");
             // The tEXt chunk goes right after the first IDAT's CRC, between the two IDAT pieces.
             f.insert(f.begin() + static_cast<long>(first + 12 + length_at(f, first)), text.begin(), text.end());
         },
         "is a damaged PNG picture: its image data (IDAT) is split by other chunks"},
        {"alpha that is not opaque", [](Png &p) { p.colour = 6, p.fill(37), opaque_alpha(p); },
         [](Png &p, Bytes &f) {
             // The alpha of pixel 0 (sample 3) and of pixel 1 (sample 7) in 4-sample RGBA: two
             // pixels that are not opaque.
             p.samples[3] = 254;
             p.samples[7] = 0;
             f = p.file();
         },
         "has 2 pixels that are not fully opaque; B16 has no transparency"},
        {"a transparent key colour in use",
         [](Png &p) { p.fill(38), p.before = {{"tRNS", {0, 1, 0, 2, 0, 3}}}, p.samples[0] = 9; },
         [](Png &p, Bytes &f) {
             // tRNS for RGB holds three 16-bit values, here 1, 2 and 3. The control sets pixel 0's
             // red to 9 so that it is not the key; only the damaged file turns pixel 0 into it.
             p.samples[0] = 1, p.samples[1] = 2, p.samples[2] = 3;
             f = p.file();
         },
         "has 1 pixels that are not fully opaque; B16 has no transparency"},
        {"a palette colour made transparent",
         [](Png &p) { p.colour = 3, p.fill(39, 3), p.before = {{"PLTE", palette_of(4)}, {"tRNS", {255, 255, 255, 0}}}; },
         [](Png &p, Bytes &f) {
             // Indices run 0 to 2 in the control, so palette entry 3, the only one with alpha 0,
             // appears just once after this change.
             p.samples[17] = 3;
             f = p.file();
         },
         "has 1 pixels that are not fully opaque; B16 has no transparency"},
    };
    for (const Hostile &c : cases) {
        SCOPED_TRACE(c.what);
        Png p;
        c.make(p);
        const Answer control = read(p.file());
        // The undamaged file must read correctly, so each refusal is due to the damage alone.
        ASSERT_TRUE(control.ok) << "the undamaged file: " << control.cause;
        EXPECT_TRUE(control.bitmap.rgb == p.expected());
        Bytes file = p.file();
        // harm gets p as well; cases that change p rebuild the file from it rather than editing
        // the bytes.
        c.harm(p, file);
        const Answer a = read(file);
        EXPECT_FALSE(a.ok);
        EXPECT_NE(a.cause.find(c.cause), std::string::npos) << a.cause;
        // No cause may contain an empty pair of parentheses.
        EXPECT_EQ(a.cause.find("()"), std::string::npos) << a.cause;
    }
}

// A BMP of the given depth and header, rows bottom-up unless `top_down`.
struct Bmp {
    // Defaults: a 640 x 224, 24-bit BMP with a 40-byte info header and compression 0
    // (uncompressed); 3 means bitfield masks.
    int width = 640, height = 224, bits = 24;
    uint32_t header = 40, compression = 0;
    std::vector<uint32_t> masks; // red, green, blue (and alpha), after a 40-byte header or inside a larger one
    bool top_down = false;
    std::vector<uint32_t> pixels; // 0xAARRGGBB, top line first

    Bytes file() const {
        // Each stored row is padded to a multiple of 4 bytes: width 640 at 24 bits is already
        // 1920, while width 641 would take 1924.
        const size_t stride = (static_cast<size_t>(width) * (bits / 8) + 3) & ~size_t(3);
        // With the 40-byte header the masks follow it; with a larger header they are inside it.
        // Either way they start at offset 54 = 14 + 40.
        const size_t masks_after = header == 40 ? masks.size() * 4 : 0;
        const size_t offset = 14 + header + masks_after;
        Bytes f(offset + stride * height, 0);
        auto put = [&](size_t at, uint32_t v, int n) {
            for (int i = 0; i < n; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
        };
        f[0] = 'B', f[1] = 'M';
        // File size at byte 2, pixel offset at 10, header size at 14, width at 18, height at 22,
        // planes at 26, bits per pixel at 28, compression at 30, all little-endian.
        put(2, static_cast<uint32_t>(f.size()), 4);
        put(10, static_cast<uint32_t>(offset), 4);
        put(14, header, 4);
        put(18, static_cast<uint32_t>(width), 4);
        // A negative height marks top-down rows; the cast stores it as its two's complement.
        put(22, static_cast<uint32_t>(top_down ? -height : height), 4);
        put(26, 1, 2);
        put(28, static_cast<uint32_t>(bits), 2);
        put(30, compression, 4);
        for (size_t m = 0; m < masks.size(); ++m) put(54 + 4 * m, masks[m], 4);
        for (int y = 0; y < height && !pixels.empty(); ++y) {
            // In a bottom-up file the picture's top line is the last row stored.
            const size_t row = offset + stride * static_cast<size_t>(top_down ? y : height - 1 - y);
            for (int x = 0; x < width; ++x) {
                const uint32_t v = pixels[static_cast<size_t>(y) * width + x];
                // Writing the low bytes of 0xAARRGGBB little-endian gives the blue, green, red
                // order BMP stores; 32-bit pixels add the alpha byte after them.
                if (bits == 24) put(row + 3 * x, v, 3);
                else put(row + 4 * x, v, 4);
            }
        }
        return f;
    }
    Bytes expected() const {
        Bytes rgb;
        // Alpha is dropped: the reader gives red, green and blue only.
        for (uint32_t v : pixels) rgb.insert(rgb.end(), {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
        return rgb;
    }
    void fill(uint32_t seed, uint32_t alpha) {
        Random r{seed};
        pixels.resize(static_cast<size_t>(width) * height);
        // Random colour in the low 24 bits and the given alpha in the top byte, the same for every
        // pixel.
        for (uint32_t &v : pixels) v = (r.next() & 0xFFFFFFu) | (alpha << 24);
    }
};

TEST(PictureFiles, BmpsOfTwentyFourAndThirtyTwoBitsAreRead) {
    const struct {
        const char *what;
        std::function<void(Bmp &)> make;
    } cases[] = {
        {"24-bit, bottom-up", [](Bmp &b) { b.fill(1, 0); }},
        {"24-bit, top-down, full picture", [](Bmp &b) { b.top_down = true, b.height = 448, b.fill(2, 0); }},
        {"32-bit, the fourth byte unused (any value)", [](Bmp &b) { b.bits = 32, b.fill(3, 0x5A); }},
        {"32-bit with masks and alpha, all opaque",
         [](Bmp &b) { b.bits = 32, b.header = 124, b.compression = 3, b.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000u}, b.fill(4, 255); }},
        {"32-bit with masks and alpha zero everywhere",
         [](Bmp &b) { b.bits = 32, b.header = 108, b.compression = 3, b.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000u}, b.fill(5, 0); }},
        {"32-bit with masks after a short header", [](Bmp &b) { b.bits = 32, b.compression = 3, b.masks = {0xFF0000, 0xFF00, 0xFF}, b.fill(6, 9); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bmp b;
        c.make(b);
        const Bytes file = b.file();
        Answer a;
        a.ok = spihost::read_picture(file.data(), file.size(), &a.bitmap, &a.cause);
        ASSERT_TRUE(a.ok) << a.cause;
        EXPECT_EQ(a.bitmap.height, b.height);
        EXPECT_TRUE(a.bitmap.rgb == b.expected());
    }

    // Writes a 32-bit little-endian value into an already built file.
    auto put = [](Bytes &f, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    const struct {
        const char *what;
        std::function<void(Bmp &)> make;
        std::function<void(Bmp &, Bytes &)> harm;
        const char *cause;
    } refused[] = {
        {"16-bit", [](Bmp &b) { b.fill(7, 0); }, [](Bmp &, Bytes &f) { f[28] = 16; },
         "is a 16-bit BMP; encode takes 24-bit and 32-bit BMPs (or PNG)"},
        {"run-length compressed", [](Bmp &b) { b.fill(8, 0); }, [](Bmp &, Bytes &f) { f[30] = 1; },
         "is a compressed BMP; encode takes uncompressed 24-bit and 32-bit BMPs (or PNG)"},
        {"alpha that is not opaque",
         [](Bmp &b) { b.bits = 32, b.header = 124, b.compression = 3, b.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000u}, b.fill(9, 255); },
         [](Bmp &b, Bytes &f) {
             // Pixel 5's alpha goes from 0xFF to 0x80, and only that pixel.
             b.pixels[5] &= 0x80FFFFFFu;
             f = b.file();
         },
         "has 1 pixels that are not fully opaque; B16 has no transparency"},
        {"a header claiming 30000 x 30000", [](Bmp &b) { b.fill(10, 0); },
         [&](Bmp &, Bytes &f) { put(f, 18, 30000), put(f, 22, 30000); },
         "is 30000 x 30000; a B16 picture is encoded from 640 x 224 (the preview) or 640 x 448 (the full picture)"},
        {"pixels cut short", [](Bmp &b) { b.fill(11, 0); }, [](Bmp &, Bytes &f) { f.pop_back(); },
         "is a BMP whose pixels are cut short"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        Bmp b;
        c.make(b);
        Bytes file = b.file();
        Answer control;
        // The control reads the undamaged file first, so the refusal comes from the damage alone.
        ASSERT_TRUE(spihost::read_picture(file.data(), file.size(), &control.bitmap, &control.cause)) << control.cause;
        c.harm(b, file);
        Answer a;
        EXPECT_FALSE(spihost::read_picture(file.data(), file.size(), &a.bitmap, &a.cause));
        EXPECT_NE(a.cause.find(c.cause), std::string::npos) << a.cause;
    }
}
} // namespace
