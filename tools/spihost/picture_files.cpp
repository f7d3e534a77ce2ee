/*
 * Reads PNG and BMP files into a Bitmap of red-green-blue bytes, and writes a Bitmap back out as
 * PNG or BMP. Every reader refuses any picture whose size is not one that B16 is encoded from, and
 * any picture with pixels that are not fully opaque. On failure, a phrase that completes a
 * sentence about the file goes into `cause`. For PNG, read_png checks the signature, then
 * check_png_structure walks the chunks and fills a PngFacts. Next, decode_with_zlib or
 * decode_with_libpng turns the image data into one sample buffer, and pixels_from_samples turns
 * those samples into RGB. bitmap_from_blocks builds a Bitmap from a separate info header and pixel
 * block.
 */
#include "tools/spihost/picture_files.h"

#include <string.h>

#include <filesystem>
#include <memory>
#include <new>

#include "frame/byte_order.h"
#include "picture/b16_format.h"
#include "tools/spihost/files.h"
#include "tools/spihost/messages.h"
#include "tools/spihost/png_writer.h"

#include <zlib.h>
#if defined(SPIHOST_READ_WITH_LIBPNG)
#include <png.h>
#endif

namespace spihost {

namespace {

// Appends the low `bytes` bytes of `value`, least significant first; 54 with 4 bytes gives 36 00
// 00 00.
void put_le(std::vector<uint8_t> &out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// ---------------------------------------------------------------------------------------
// The sizes read: what B16 is encoded from. Checked before any pixel is decompressed, so
// a header claiming a huge picture costs nothing.

bool size_is_b16(uint64_t width, uint64_t height, std::string *cause) {
    // Only the exact width with one of the two heights passes; any other size writes `cause` and
    // returns false.
    if (width == kB16Width && (height == kB16Rows || height == 2 * kB16Rows)) return true;
    *cause = "is " + std::to_string(width) + " x " + std::to_string(height) +
             "; a B16 picture is encoded from 640 x 224 (the preview) or 640 x 448 (the full picture)";
    return false;
}

// A zero count passes; otherwise the count, grouped with commas, goes into `cause`.
bool refuse_transparency(uint64_t transparent, std::string *cause) {
    if (!transparent) return true;
    *cause = "has " + with_commas(transparent) + " pixels that are not fully opaque; B16 has no transparency";
    return false;
}

// ---------------------------------------------------------------------------------------
// PNG: the file's structure, checked by us in both trees.

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The colour type codes that PNG stores in the IHDR chunk.
enum ColourType : int { kGrey = 0, kRgb = 2, kIndexed = 3, kGreyAlpha = 4, kRgba = 6 };

// Filled by check_png_structure and then only read by the decoders and pixels_from_samples.
// `palette` stays empty unless the colour type is indexed, and `trns` is kept only for grey, RGB
// and indexed pictures.
struct PngFacts {
    uint32_t width = 0, height = 0;
    int depth = 0, colour = 0;
    bool interlaced = false;
    std::vector<uint8_t> palette; // red-green-blue triples
    std::vector<uint8_t> trns;    // the tRNS chunk's data, as stored
    struct Span {
        // `at` is the offset of a chunk's data from the start of the file, not of the chunk
        // itself; `size` is that data's length.
        size_t at, size;
    };
    std::vector<Span> idat; // where the image data lies in the file, in order
};

std::string damaged(const std::string &what) {
    return "is a damaged PNG picture: " + what;
}

// Samples per pixel; grey and indexed pictures both have one.
int channels_of(int colour) {
    return colour == kRgb ? 3 : colour == kGreyAlpha ? 2 : colour == kRgba ? 4 : 1;
}

// The depth and colour combinations PNG allows. Any other colour type (1, 5 or 7) is refused
// whatever its depth.
bool depth_is_valid(int colour, int depth) {
    switch (colour) {
    case kGrey: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case kIndexed: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case kRgb:
    case kGreyAlpha:
    case kRgba: return depth == 8 || depth == 16;
    default: return false;
    }
}

bool is_letter(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Walks every chunk: lengths within the file, every CRC, the order PNG requires, the
// header, the palette and transparency, and where the image data lies.
bool check_png_structure(const uint8_t *file, size_t size, PngFacts *facts, std::string *cause) {
    // `idat_ended` becomes true once any other chunk follows an IDAT, so a later IDAT can be
    // refused.
    bool header = false, idat_ended = false, end = false;
    size_t at = sizeof kPngSignature;
    while (!end) {
        // Each chunk needs at least 12 bytes: length, type and CRC. `at` never passes `size`,
        // because each length is checked below. A file that ends cleanly after its header without
        // an IEND gets its own message.
        if (size - at < 12) {
            *cause = at == size && header ? damaged("it is cut short (it ends before its last chunk, IEND)")
                                          : damaged("it is cut short (the file ends inside a chunk)");
            return false;
        }
        const uint32_t length = read_be32(file + at);
        const uint8_t *type = file + at + 4;
        const uint8_t *data = type + 4;
        const std::string name(reinterpret_cast<const char *>(type), 4);
        // The type is checked before the length so that `name` is printable in the messages below.
        if (!is_letter(type[0]) || !is_letter(type[1]) || !is_letter(type[2]) || !is_letter(type[3])) {
            *cause = damaged("it holds a chunk whose type is not four letters");
            return false;
        }
        // PNG caps chunk lengths at 2^31-1. The second test keeps the data and the CRC inside the
        // file, and `size - at - 12` cannot wrap because of the check above.
        if (length > 0x7FFFFFFFu || length > size - at - 12) {
            *cause = damaged("it is cut short (the file ends inside its " + name + " chunk)");
            return false;
        }
        // The CRC covers the type and the data (length + 4 bytes) but not the length field. The
        // length cap means length + 4 cannot overflow.
        const uint32_t crc = static_cast<uint32_t>(crc32(crc32(0, Z_NULL, 0), type, length + 4));
        if (crc != read_be32(data + length)) {
            *cause = damaged("the checksum (CRC) of its " + name + " chunk does not match the chunk");
            return false;
        }
        // Every chunk before the first IHDR is refused, so IHDR must come first.
        if (!header && name != "IHDR") {
            *cause = damaged("it does not begin with its header chunk, IHDR");
            return false;
        }
        // Once IDAT has started, any other chunk marks it as ended.
        if (name != "IDAT" && !facts->idat.empty()) idat_ended = true;

        if (name == "IHDR") {
            // IHDR holds width, height, depth, colour type, compression, filter and interlace:
            // 4+4+1+1+1+1+1 bytes.
            if (header || length != 13) {
                *cause = damaged(header ? "it has two header chunks (IHDR)" : "its header chunk (IHDR) is not 13 bytes");
                return false;
            }
            header = true;
            facts->width = read_be32(data);
            facts->height = read_be32(data + 4);
            facts->depth = data[8];
            facts->colour = data[9];
            // Compression and filter methods must be 0, and interlace 0 or 1. The B16 size check
            // runs here, before anything is allocated, so a huge claimed size is refused for free.
            if (facts->width == 0 || facts->height == 0 || facts->width > 0x7FFFFFFFu || facts->height > 0x7FFFFFFFu ||
                !depth_is_valid(facts->colour, facts->depth) || data[10] != 0 || data[11] != 0 || data[12] > 1) {
                *cause = damaged("its header chunk (IHDR) describes no valid picture");
                return false;
            }
            facts->interlaced = data[12] == 1;
            if (!size_is_b16(facts->width, facts->height, cause)) return false;
        } else if (name == "PLTE") {
            // PLTE must come before IDAT, appear once, and hold 1 to 256 three-byte entries; grey
            // pictures may not have one. For RGB and RGBA it is accepted but not kept.
            if (!facts->idat.empty() || !facts->palette.empty() || length % 3 != 0 || length == 0 || length > 768 ||
                facts->colour == kGrey || facts->colour == kGreyAlpha) {
                *cause = damaged("its palette chunk (PLTE) is not one PNG allows here");
                return false;
            }
            if (facts->colour == kIndexed) facts->palette.assign(data, data + length);
        } else if (name == "tRNS") {
            // Grey keys are one 2-byte value and RGB keys three. An indexed tRNS holds one alpha
            // byte per palette entry at most, so PLTE must come first. Beside an alpha channel any
            // length passes and the data is dropped below.
            const bool fits = facts->colour == kGrey      ? length == 2
                              : facts->colour == kRgb     ? length == 6
                              : facts->colour == kIndexed ? !facts->palette.empty() && length <= facts->palette.size() / 3
                                                          : true; // beside an alpha channel: ignored
            if (!facts->idat.empty() || !facts->trns.empty() || !fits) {
                *cause = damaged("its transparency chunk (tRNS) is not one PNG allows here");
                return false;
            }
            if (facts->colour != kGreyAlpha && facts->colour != kRgba) facts->trns.assign(data, data + length);
        } else if (name == "IDAT") {
            // IDAT chunks must be consecutive.
            if (idat_ended) {
                *cause = damaged("its image data (IDAT) is split by other chunks");
                return false;
            }
            // An indexed picture's palette must come before its image data.
            if (facts->colour == kIndexed && facts->palette.empty()) {
                *cause = damaged("it has no palette (PLTE) for its colour indices");
                return false;
            }
            // Records where the data starts, so the decoders can read the IDAT payloads without
            // the chunk framing.
            facts->idat.push_back({static_cast<size_t>(data - file), length});
        } else if (name == "IEND") {
            end = true;
        } else if (type[0] < 'a') {
            // A chunk needed to read the picture that PNG does not define: nothing can read it.
            *cause = "is a PNG picture with a chunk (" + name + ") that is needed to read it and that no PNG reader knows";
            return false;
        }
        // Skips length, type, data and CRC. After IEND the loop stops, so bytes after IEND are
        // never looked at.
        at += 12 + length;
    }
    if (facts->idat.empty()) {
        *cause = damaged("it has no image data (IDAT chunk)");
        return false;
    }
    return true;
}

// The decoded samples: one byte per sample at depths up to 8 (values as stored, not
// scaled), two (big-endian) at depth 16, pixels in rows, rows top first.
size_t sample_bytes(const PngFacts &f) {
    // Depths 1, 2 and 4 still take a whole byte per sample once decoded.
    return f.depth == 16 ? 2 : 1;
}

size_t raw_size(const PngFacts &f) {
    // For example, 640 x 448 RGBA at depth 16 needs 640 * 448 * 4 * 2 = 2,293,760 bytes. Both
    // dimensions were already limited by the B16 size check.
    return static_cast<size_t>(f.width) * f.height * channels_of(f.colour) * sample_bytes(f);
}

// 16-bit samples rounded to 8 bits (v * 255 / 65535 to nearest), as libpng's scaling does.
inline uint8_t from16(const uint8_t *p) {
    // Starts from the high byte and adds a correction of -1, 0 or +1. For 0xFF00 (65280): v = 255,
    // (0 - 255 + 128) * 65535 >> 24 is -1, giving 254, and 65280 * 255 / 65535 = 254.0.
    int v = p[0];
    v += (((static_cast<int>(p[1]) - v + 128) * 65535) >> 24);
    return static_cast<uint8_t>(v);
}

// The pixels from the samples, with palettes looked up and transparency counted.
bool pixels_from_samples(const PngFacts &f, const uint8_t *samples, Bitmap *out, std::string *cause) {
    // `step` is the bytes per pixel in the sample buffer. `top` is the largest value at depths
    // below 8; at depth 2, top is 3, so a sample of 2 becomes 2 * 255 / 3 = 170.
    const size_t count = static_cast<size_t>(f.width) * f.height;
    const int channels = channels_of(f.colour);
    const size_t step = channels * sample_bytes(f);
    const unsigned top = (1u << (f.depth < 8 ? f.depth : 8)) - 1; // for scaling low depths
    out->width = static_cast<int>(f.width);
    out->height = static_cast<int>(f.height);
    // Zeroed first; a pixel whose palette index is out of range stays black, but the call fails
    // anyway.
    out->rgb.assign(count * 3, 0);
    uint64_t transparent = 0, outside = 0;
    const size_t colours = f.palette.size() / 3;
    // A key colour applies only to grey and RGB; indexed pictures use one tRNS byte per palette
    // entry instead.
    const bool key = !f.trns.empty() && (f.colour == kGrey || f.colour == kRgb);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *s = samples + i * step;
        uint8_t *d = &out->rgb[i * 3];
        if (f.colour == kIndexed) {
            // Packed indices were unpacked to one byte each, so s[0] is the whole index.
            const unsigned index = s[0];
            if (index >= colours) {
                ++outside;
                continue;
            }
            memcpy(d, &f.palette[index * 3], 3);
            // Entries past the end of tRNS count as opaque, as does an entry whose alpha is 255.
            transparent += index < f.trns.size() && f.trns[index] != 255;
            continue;
        }
        const int colour_channels = f.colour == kRgb || f.colour == kRgba ? 3 : 1;
        for (int c = 0; c < colour_channels; ++c) {
            const uint8_t *v = s + c * sample_bytes(f);
            // Low depths are scaled to the full range, so a 1-bit grey 1 becomes 1 * 255 / 1 =
            // 255.
            d[c] = f.depth == 16 ? from16(v) : f.depth == 8 ? v[0] : static_cast<uint8_t>(v[0] * 255u / top);
        }
        if (colour_channels == 1) d[1] = d[2] = d[0];
        if (f.colour == kGreyAlpha || f.colour == kRgba) {
            const uint8_t *a = s + colour_channels * sample_bytes(f);
            // Only the largest alpha counts as opaque; at depth 16 both bytes must be 0xFF.
            transparent += f.depth == 16 ? !(a[0] == 255 && a[1] == 255) : a[0] != 255;
        } else if (key) {
            // The key colour, compared as stored (the chunk holds 16-bit values).
            bool same = true;
            for (int c = 0; c < colour_channels && same; ++c) {
                // The key holds one 2-byte big-endian value per colour channel. At low depths it
                // is compared with the unscaled sample, so a depth-4 grey key of 0x0003 matches a
                // stored 3.
                const unsigned want = read_be16(&f.trns[c * 2]);
                const unsigned have = f.depth == 16 ? read_be16(s + c * 2) : s[c];
                same = want == have;
            }
            transparent += same;
        }
    }
    // Out-of-range palette indices are reported before transparency.
    if (outside) {
        *cause = damaged(with_commas(outside) + " pixels use colours its palette (of " + std::to_string(colours) +
                         ") does not have");
        return false;
    }
    return refuse_transparency(transparent, cause);
}

// ---------------------------------------------------------------------------------------
// Decompressing and unfiltering with zlib and our own code.

struct Pass {
    // The first pixel a pass covers (x0, y0) and its spacing (dx, dy). kWhole is one pass over
    // every pixel; kAdam7 holds PNG's seven interlace passes.
    size_t x0, y0, dx, dy;
};
constexpr Pass kWhole[1] = {{0, 0, 1, 1}};
constexpr Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// How many of start, start+step, … lie below `size`. For a width of 640, start 4 and step 8: (640
// - 4 + 7) / 8 = 80.
size_t pass_extent(size_t size, size_t start, size_t step) {
    return size > start ? (size - start + step - 1) / step : 0;
}

size_t row_bytes(const PngFacts &f, size_t pixels) {
    // Bits rounded up to whole bytes: 640 one-bit indexed pixels take 80 bytes, and 640 8-bit RGB
    // pixels take 1920.
    return (pixels * channels_of(f.colour) * f.depth + 7) / 8;
}

// Inflates the image data into exactly `size` bytes; refuses data that ends early, goes on
// past them, or does not decompress (the stream's own checksum included).
bool inflate_image_data(const uint8_t *file, const PngFacts &f, uint8_t *out, size_t size, std::string *cause) {
    // Zeroing leaves zalloc, zfree and opaque as Z_NULL, so zlib uses its default allocator and
    // starts with no input.
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK) {
        *cause = "cannot be read: out of memory";
        return false;
    }
    // The index of the next IDAT span to feed in; empty spans are skipped.
    size_t span = 0;
    uint8_t scratch[1];
    // Once `out` is full, inflate is pointed at the one-byte `scratch`, and any byte written there
    // means the data runs past the picture. A zero `size` starts out full.
    bool filled = size == 0, ok = false;
    z.next_out = out;
    z.avail_out = static_cast<uInt>(size);
    for (;;) {
        if (z.avail_in == 0) {
            while (span < f.idat.size() && f.idat[span].size == 0) ++span;
            if (span == f.idat.size()) {
                *cause = damaged("its image data is cut short");
                break;
            }
            z.next_in = const_cast<uint8_t *>(file + f.idat[span].at);
            z.avail_in = static_cast<uInt>(f.idat[span].size);
            ++span;
        }
        if (filled) {
            z.next_out = scratch;
            z.avail_out = 1;
        }
        const int r = inflate(&z, Z_NO_FLUSH);
        // Checked before the result, so excess data is reported even if the stream then ends.
        if (filled && z.avail_out == 0) {
            *cause = damaged("its image data goes on past the picture's last row");
            break;
        }
        // Reaching the stream's end means zlib has also verified the Adler-32 trailer. If the
        // output is not yet full, the data is short.
        if (r == Z_STREAM_END) {
            if (!filled && z.avail_out != 0) *cause = damaged("its image data is cut short");
            else ok = true;
            break;
        }
        // Z_OK and Z_BUF_ERROR fall through and the loop goes on: it feeds the next span when
        // input runs out.
        if (r == Z_DATA_ERROR || r == Z_NEED_DICT || r == Z_STREAM_ERROR || r == Z_MEM_ERROR) {
            // zlib's message for an Adler-32 mismatch contains "data check", which separates it
            // from other data errors.
            const bool check = r == Z_DATA_ERROR && z.msg && strstr(z.msg, "data check");
            *cause = check ? damaged("the checksum of its image data does not match the data")
                           : damaged("its image data cannot be decompressed");
            break;
        }
        // Decompression goes on after the output fills, so that the trailer check and the excess
        // check both run.
        if (!filled && z.avail_out == 0) filled = true;
    }
    // Runs on every path after a successful inflateInit.
    inflateEnd(&z);
    return ok;
}

// PNG's Paeth predictor, with ties going to left, then up. With left 10, up 20 and upper-left 15:
// p = 15, pa = 5, pb = 5, pc = 0, so 15 is chosen.
inline uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
    return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Undoes one row's filter in place. `bpp` is the bytes per whole pixel, at least 1, and a null
// `up` (the first row of a pass) counts as all zeros. The Sub filter leaves the first `bpp` bytes
// as they are.
bool unfilter_row(uint8_t type, uint8_t *row, const uint8_t *up, size_t n, size_t bpp, std::string *cause) {
    switch (type) {
    case 0: return true;
    case 1:
        for (size_t i = bpp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
        return true;
    case 2:
        if (up)
            for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + up[i]);
        return true;
    case 3:
        for (size_t i = 0; i < n; ++i)
            row[i] = static_cast<uint8_t>(row[i] + (((i >= bpp ? row[i - bpp] : 0) + (up ? up[i] : 0)) >> 1));
        return true;
    case 4:
        for (size_t i = 0; i < n; ++i)
            row[i] = static_cast<uint8_t>(row[i] + paeth(i >= bpp ? row[i - bpp] : 0, up ? up[i] : 0,
                                                         i >= bpp && up ? up[i - bpp] : 0));
        return true;
    default:
        *cause = damaged("a row of its image data has an unknown filter type");
        return false;
    }
}

// The image data decompressed (still filtered), every pass's rows one after another.
std::unique_ptr<uint8_t[]> inflated_image_data(const uint8_t *file, const PngFacts &f, std::string *cause) {
    // An interlaced picture is stored as seven smaller images, pass after pass.
    const Pass *passes = f.interlaced ? kAdam7 : kWhole;
    const size_t pass_count = f.interlaced ? 7 : 1;
    size_t size = 0;
    for (size_t p = 0; p < pass_count; ++p) {
        const size_t w = pass_extent(f.width, passes[p].x0, passes[p].dx);
        const size_t h = pass_extent(f.height, passes[p].y0, passes[p].dy);
        // Each row has a filter-type byte before its data. Empty passes have no rows at all.
        // Non-interlaced 640 x 448 8-bit RGB gives 448 * (1 + 1920) = 860,608 bytes.
        if (w && h) size += h * (1 + row_bytes(f, w));
    }
    // nothrow new turns a failed allocation into the out-of-memory refusal instead of an
    // exception.
    std::unique_ptr<uint8_t[]> filtered(new (std::nothrow) uint8_t[size]);
    if (!filtered) {
        *cause = "cannot be read: out of memory";
        return nullptr;
    }
    if (!inflate_image_data(file, f, filtered.get(), size, cause)) return nullptr;
    return filtered;
}

bool decode_with_zlib(const uint8_t *file, const PngFacts &f, uint8_t *samples, std::string *cause) {
    const Pass *passes = f.interlaced ? kAdam7 : kWhole;
    const size_t pass_count = f.interlaced ? 7 : 1;
    const std::unique_ptr<uint8_t[]> filtered = inflated_image_data(file, f, cause);
    if (!filtered) return false;

    // Filters reach back whole pixels: 6 bytes for 16-bit RGB, and 1 for 2-bit grey ((2 + 7) / 8).
    const size_t bpp = (channels_of(f.colour) * f.depth + 7) / 8;
    // The sample buffer can differ from the stored row: at depths below 8 each sample gets its own
    // byte.
    const size_t step = channels_of(f.colour) * sample_bytes(f);
    const size_t per_pixel = channels_of(f.colour);
    uint8_t *row = filtered.get();
    for (size_t p = 0; p < pass_count; ++p) {
        const Pass &pass = passes[p];
        const size_t w = pass_extent(f.width, pass.x0, pass.dx);
        const size_t h = pass_extent(f.height, pass.y0, pass.dy);
        if (!w || !h) continue;
        const size_t n = row_bytes(f, w);
        const uint8_t *up = nullptr;
        // Each step moves past the filter byte and `n` data bytes. `up` restarts as null at each
        // pass, because filters refer only to rows of the same pass.
        for (size_t y = 0; y < h; ++y, row += n + 1) {
            if (!unfilter_row(row[0], row + 1, up, n, bpp, cause)) return false;
            up = row + 1;
            // Pixel (x, y) of a pass lands at (x0 + x*dx, y0 + y*dy); in the Adam7 pass {4, 0, 8,
            // 8}, (1, 1) goes to (12, 8).
            uint8_t *dst_row = samples + ((pass.y0 + y * pass.dy) * f.width) * step;
            const uint8_t *src = row + 1;
            for (size_t x = 0; x < w; ++x) {
                uint8_t *dst = dst_row + (pass.x0 + x * pass.dx) * step;
                if (f.depth >= 8) {
                    memcpy(dst, src + x * step, step);
                } else {
                    for (size_t c = 0; c < per_pixel; ++c) {
                        // Packed samples fill each byte from its top bit. For depth 2, x = 5 and
                        // one channel: bit 10 is byte 1, shifted right by 8 - 2 - 2 = 4, masked
                        // with 3.
                        const size_t bit = (x * per_pixel + c) * f.depth;
                        dst[c] = static_cast<uint8_t>((src[bit / 8] >> (8 - f.depth - bit % 8)) & ((1u << f.depth) - 1));
                    }
                }
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Decompressing and unfiltering with libpng, on the same checked structure.

#if defined(SPIHOST_READ_WITH_LIBPNG)
struct LibpngRead {
    // The whole file, its size, the read position libpng_read advances, and the last error message
    // libpng gave.
    const uint8_t *file;
    size_t size, at;
    std::string message;
};

// Keeps the message for cause_of_libpng, then jumps back to the setjmp in decode_with_libpng. It
// must not return to libpng.
void libpng_error(png_structp png, png_const_charp message) {
    static_cast<LibpngRead *>(png_get_error_ptr(png))->message = message ? message : "";
    png_longjmp(png, 1);
}

// Warnings are dropped; only errors refuse a picture.
void libpng_warning(png_structp, png_const_charp) {}

void libpng_read(png_structp png, png_bytep out, size_t n) {
    LibpngRead *r = static_cast<LibpngRead *>(png_get_io_ptr(png));
    // Running past the end of the file goes through png_error, which reaches libpng_error and
    // jumps out.
    if (n > r->size - r->at) png_error(png, "Read Error: cut short");
    memcpy(out, r->file + r->at, n);
    r->at += n;
}

// The refusal for one of libpng's messages about the image data.
std::string cause_of_libpng(const std::string &m) {
    // Matches parts of libpng's messages, and the first match wins. "cut short" also catches
    // libpng_read's own message.
    auto has = [&](const char *part) { return m.find(part) != std::string::npos; };
    if (has("Not enough") || has("cut short") || has("incomplete") || has("truncated"))
        return damaged("its image data is cut short");
    if (has("Too much") || has("Extra compressed") || has("too many"))
        return damaged("its image data goes on past the picture's last row");
    if (has("data check")) return damaged("the checksum of its image data does not match the data");
    if (has("filter")) return damaged("a row of its image data has an unknown filter type");
    if (has("CRC")) return damaged("the checksum (CRC) of one of its chunks does not match the chunk");
    return damaged("its image data cannot be decompressed");
}

// Chunks that do not change the pixels as they are stored: skipped unread (their CRCs are
// still checked).
const png_byte kIgnoredChunks[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0tRNS\0zTXt";

bool decode_with_libpng(const uint8_t *file, size_t size, const PngFacts &f, uint8_t *samples, std::string *cause) {
    // libpng drains image data that goes on past the last row a kilobyte at a time before
    // it says so: a few megabytes of it can take seconds. Decompressing once first, into
    // exactly the bytes the picture needs, refuses such data at once.
    if (!inflated_image_data(file, f, cause)) return false;
    LibpngRead context{file, size, 0, std::string()};
    // `context` serves both as libpng's error pointer, read in libpng_error, and (below) as its
    // read pointer.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &context, libpng_error, libpng_warning);
    if (!png) {
        *cause = "cannot be read: out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rows(f.height);
    // setjmp returns nonzero when libpng_error jumps back. The structures are then freed and the
    // message is turned into a cause.
    if (!info || setjmp(png_jmpbuf(png))) {
        *cause = info ? cause_of_libpng(context.message) : "cannot be read: out of memory";
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        return false;
    }
    png_set_read_fn(png, &context, libpng_read);
    // CRC errors in any chunk stop the read, and benign errors count as errors. The size limits
    // match B16, and a chunk may take at most 1 MiB of memory.
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    png_set_benign_errors(png, 0);
    png_set_user_limits(png, kB16Width, 2 * kB16Rows);
    png_set_chunk_malloc_max(png, 1u << 20);
    // libpng's own palette index check is off; pixels_from_samples counts out-of-range indices
    // itself.
    png_set_check_for_invalid_index(png, 0);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    // Unknown chunks are dropped. The list names 18 chunks of 4 letters plus a NUL each, and the
    // literal's final NUL makes its size 90, so 90 / 5 = 18 are skipped too.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kIgnoredChunks, (sizeof kIgnoredChunks) / 5);
    png_read_info(png, info);
    // Packing unpacks 1-, 2- and 4-bit samples into one byte each without scaling, and the
    // interlace handling fills whole rows from all seven passes. Samples are not otherwise
    // transformed, so the layout matches decode_with_zlib.
    if (f.depth < 8) png_set_packing(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const size_t stride = static_cast<size_t>(f.width) * channels_of(f.colour) * sample_bytes(f);
    // A mismatch goes through libpng_error and becomes "cannot be decompressed", since no more
    // specific part of the message matches.
    if (png_get_rowbytes(png, info) != stride) png_error(png, "unexpected row size");
    for (size_t y = 0; y < f.height; ++y) rows[y] = samples + y * stride;
    png_read_image(png, rows.data());
    // Reads the chunks after the image data up to IEND, which checks their CRCs too.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}
#endif

// Needs the 14-byte file header and at least a 40-byte info header; smaller info headers are
// refused as an old kind. The accepted sizes are 40, 52, 56, 108 and 124.
bool read_bmp(const uint8_t *file, size_t size, Bitmap *out, std::string *cause) {
    const uint32_t header = size >= 18 ? read_le32(file + 14) : 0;
    if (size < 54 || header < 40) {
        *cause = "is not a BMP picture that can be read (its header is cut short or of an old kind)";
        return false;
    }
    // The whole info header must lie inside the file. Since size is at least 54, size - 14 cannot
    // wrap.
    if (header > size - 14 || (header != 40 && header != 52 && header != 56 && header != 108 && header != 124)) {
        *cause = "is not a BMP picture that can be read (its header is of a kind encode does not know)";
        return false;
    }
    // Offsets in the file: 10 is the pixel data, 18 the width, 22 the height, 28 the bits per
    // pixel, 30 the compression.
    const uint32_t pixels_at = read_le32(file + 10);
    const int32_t width = static_cast<int32_t>(read_le32(file + 18));
    const int32_t height = static_cast<int32_t>(read_le32(file + 22));
    const unsigned bits = read_le16(file + 28);
    const uint32_t compression = read_le32(file + 30);
    // The uncompressed BMP compression codes: plain, colour bitfields, and bitfields with alpha.
    constexpr uint32_t kRgb = 0, kBitfields = 3, kAlphaBitfields = 6;
    if (bits != 24 && bits != 32) {
        *cause = "is a " + std::to_string(bits) + "-bit BMP; encode takes 24-bit and 32-bit BMPs (or PNG)";
        return false;
    }
    // Bitfield masks are taken only with 32-bit pixels.
    if (!(compression == kRgb || (bits == 32 && (compression == kBitfields || compression == kAlphaBitfields)))) {
        *cause = "is a compressed BMP; encode takes uncompressed 24-bit and 32-bit BMPs (or PNG)";
        return false;
    }
    if (width <= 0) {
        *cause = "is a BMP of width " + std::to_string(width);
        return false;
    }
    const bool top_down = height < 0;
    // A negative height means rows are stored top first. It is widened to 64 bits before negating,
    // so INT32_MIN cannot overflow.
    const uint64_t rows = top_down ? static_cast<uint64_t>(-static_cast<int64_t>(height)) : static_cast<uint64_t>(height);
    if (!size_is_b16(static_cast<uint64_t>(width), rows, cause)) return false;

    // The channels of a 32-bit pixel: the masks the header gives, else blue-green-red and
    // an unused byte.
    uint32_t masks[4] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0};
    if (compression != kRgb) {
        // The masks start at offset 54: just after a 40-byte header, or inside a longer one. An
        // alpha mask is read for the alpha-bitfields code or for headers of 56 bytes or more.
        const bool alpha_mask = compression == kAlphaBitfields || header >= 56;
        if (size < 54 + (alpha_mask ? 16u : 12u)) {
            *cause = "is not a BMP picture that can be read (its colour masks are cut short)";
            return false;
        }
        for (int c = 0; c < (alpha_mask ? 4 : 3); ++c) masks[c] = read_le32(file + 54 + 4 * c);
    }
    int shift[4] = {0, 0, 0, 0};
    uint32_t top[4] = {0, 0, 0, 0};
    for (int c = 0; c < 4; ++c) {
        if (!masks[c]) continue;
        while (!((masks[c] >> shift[c]) & 1)) ++shift[c];
        top[c] = masks[c] >> shift[c];
        if (top[c] > 255 || (top[c] & (top[c] + 1)) != 0) {
            *cause = "is a BMP with colour masks of more than 8 bits or of bits apart; encode does not take it";
            return false;
        }
    }
    // A zero colour mask would leave its `top` at 0, which the scaling below divides by.
    if (bits == 32 && (!masks[0] || !masks[1] || !masks[2])) {
        *cause = "is a BMP whose colour masks leave out a colour";
        return false;
    }

    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(rows), bytes = bits / 8;
    // Rows are padded to a multiple of 4 bytes.
    const size_t stride = (w * bytes + 3) & ~size_t(3);
    // The first test keeps `size - pixels_at` from wrapping.
    if (pixels_at > size || size - pixels_at < stride * h) {
        *cause = "is a BMP whose pixels are cut short";
        return false;
    }
    out->width = width;
    out->height = static_cast<int>(h);
    out->rgb.resize(w * h * 3);
    uint64_t transparent = 0, unused = 0;
    for (size_t y = 0; y < h; ++y) {
        // Bottom-up files store the picture's last row first.
        const uint8_t *row = file + pixels_at + stride * (top_down ? y : h - 1 - y);
        uint8_t *dst = &out->rgb[y * w * 3];
        for (size_t x = 0; x < w; ++x) {
            if (bits == 24) {
                dst[3 * x + 0] = row[3 * x + 2];
                dst[3 * x + 1] = row[3 * x + 1];
                dst[3 * x + 2] = row[3 * x + 0];
                continue;
            }
            const uint32_t v = read_le32(row + 4 * x);
            for (int c = 0; c < 3; ++c)
                dst[3 * x + c] = static_cast<uint8_t>((((v & masks[c]) >> shift[c]) * 255u + top[c] / 2) / top[c]);
            if (masks[3]) {
                const uint32_t a = (v & masks[3]) >> shift[3];
                // Alpha below the mask's largest value counts as transparent; alpha of 0 is also
                // counted toward the all-unused case.
                transparent += a != top[3];
                unused += a == 0;
            }
        }
    }
    // Alpha that is zero everywhere is a byte the program that wrote the file left unused.
    if (unused == w * h) transparent = 0;
    return refuse_transparency(transparent, cause);
}

} // namespace

// Reports whether the build includes libpng.
bool png_decoder_has_libpng() {
#if defined(SPIHOST_READ_WITH_LIBPNG)
    return true;
#else
    return false;
#endif
}

// The size check inside check_png_structure runs before the sample buffer is allocated. With
// libpng built in, `preferred` picks libpng and any other value picks zlib.
bool read_png(const uint8_t *file, size_t size, PngDecoder decoder, Bitmap *out, std::string *cause) {
    if (size < sizeof kPngSignature || memcmp(file, kPngSignature, sizeof kPngSignature) != 0) {
        *cause = "is not a PNG picture";
        return false;
    }
    PngFacts facts;
    if (!check_png_structure(file, size, &facts, cause)) return false;
    std::unique_ptr<uint8_t[]> samples(new (std::nothrow) uint8_t[raw_size(facts)]);
    if (!samples) {
        *cause = "cannot be read: out of memory";
        return false;
    }
#if defined(SPIHOST_READ_WITH_LIBPNG)
    const bool decoded = decoder == PngDecoder::preferred ? decode_with_libpng(file, size, facts, samples.get(), cause)
                                                          : decode_with_zlib(file, facts, samples.get(), cause);
#else
    (void)decoder;
    const bool decoded = decode_with_zlib(file, facts, samples.get(), cause);
#endif
    // Pixels are produced only from samples that decoded.
    return decoded && pixels_from_samples(facts, samples.get(), out, cause);
}

// Chooses the reader by the file's first bytes: the PNG signature or "BM".
bool read_picture(const uint8_t *file, size_t size, Bitmap *out, std::string *cause) {
    if (size >= sizeof kPngSignature && memcmp(file, kPngSignature, sizeof kPngSignature) == 0)
        return read_png(file, size, PngDecoder::preferred, out, cause);
    if (size >= 2 && file[0] == 'B' && file[1] == 'M') return read_bmp(file, size, out, cause);
    *cause = "is neither a PNG nor a BMP picture";
    return false;
}

bool read_picture_file(const std::string &path, Bitmap *out, std::string *cause) {
    std::vector<uint8_t> file;
    // read_whole caps the file at kLargestPictureFile and fills `cause` when it fails.
    if (!read_whole(path_from_text(path), kLargestPictureFile, &file, cause)) return false;
    return read_picture(file.data(), file.size(), out, cause);
}

// Takes an info header (its size at 0, width at 4, height at 8, bits at 14) and a bottom-up pixel
// block. Only 24-bit pictures with a positive height are taken, with width and height each up to
// 65535. It returns false without a cause.
bool bitmap_from_blocks(const std::vector<uint8_t> &header, const std::vector<uint8_t> &pixels, Bitmap *out) {
    if (header.size() < 40 || read_le32(header.data()) < 40) return false;
    const int32_t width = static_cast<int32_t>(read_le32(header.data() + 4));
    const int32_t height = static_cast<int32_t>(read_le32(header.data() + 8));
    const unsigned bits = read_le16(header.data() + 14);
    if (width <= 0 || width > 65535 || height <= 0 || height > 65535 || bits != 24) return false;
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t(3);
    if (pixels.size() < stride * static_cast<size_t>(height)) return false;

    out->width = width;
    out->height = height;
    out->rgb.resize(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        // A positive height means bottom-up rows, so Bitmap row y comes from block row height - 1
        // - y.
        const uint8_t *row = pixels.data() + static_cast<size_t>(height - 1 - y) * stride;
        uint8_t *dst = out->rgb.data() + static_cast<size_t>(y) * width * 3;
        for (int x = 0; x < width; ++x) {
            dst[3 * x + 0] = row[3 * x + 2];
            dst[3 * x + 1] = row[3 * x + 1];
            dst[3 * x + 2] = row[3 * x + 0];
        }
    }
    return true;
}

// PNG goes through encode_png with its chosen filtering and `threads`; a Bitmap whose size and
// `rgb` do not agree gives an empty vector. The BMP path writes without that check.
std::vector<uint8_t> encode_image(const Bitmap &bitmap, ImageFormat format, unsigned threads) {
    std::vector<uint8_t> out;
    if (format == ImageFormat::png) {
        if (bitmap.width <= 0 || bitmap.height <= 0 ||
            bitmap.rgb.size() < static_cast<size_t>(bitmap.width) * static_cast<size_t>(bitmap.height) * 3)
            return out;
        // Bitmap rows are packed with no padding: width * 3 bytes each.
        const size_t row = static_cast<size_t>(bitmap.width) * 3;
        return encode_png(bitmap.rgb.data(), static_cast<size_t>(bitmap.width), static_cast<size_t>(bitmap.height), row,
                          PngFilter::chosen, threads);
    }
    // BMP: file header, information header, bottom-up blue-green-red rows padded to 4.
    const uint32_t stride = (static_cast<uint32_t>(bitmap.width) * 3 + 3) & ~3u;
    const uint32_t image = stride * static_cast<uint32_t>(bitmap.height);
    out.reserve(54 + image);
    out.push_back('B');
    out.push_back('M');
    // The file header (size, reserved, pixel offset 54), then a 40-byte info header. It holds a
    // positive height, so rows go bottom-up; 1 plane, 24 bits, no compression, the image size, the
    // resolution, and no palette counts.
    put_le(out, 54 + image, 4);
    put_le(out, 0, 4);
    put_le(out, 54, 4);
    put_le(out, 40, 4);
    put_le(out, static_cast<uint32_t>(bitmap.width), 4);
    put_le(out, static_cast<uint32_t>(bitmap.height), 4);
    put_le(out, 1, 2);
    put_le(out, 24, 2);
    put_le(out, 0, 4);
    put_le(out, image, 4);
    put_le(out, 2835, 4); // 72 dots per inch
    put_le(out, 2835, 4);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    // Last row first, matching the positive height in the header.
    for (int y = bitmap.height - 1; y >= 0; --y) {
        const uint8_t *src = bitmap.rgb.data() + static_cast<size_t>(y) * bitmap.width * 3;
        for (int x = 0; x < bitmap.width; ++x) {
            out.push_back(src[3 * x + 2]);
            out.push_back(src[3 * x + 1]);
            out.push_back(src[3 * x + 0]);
        }
        // Zero bytes pad each row out to `stride`.
        for (uint32_t pad = static_cast<uint32_t>(bitmap.width) * 3; pad < stride; ++pad) out.push_back(0);
    }
    return out;
}

} // namespace spihost
