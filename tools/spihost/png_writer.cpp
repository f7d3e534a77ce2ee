#include "tools/spihost/png_writer.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include <zlib.h>
#if !defined(SPIHOST_PNG_ZLIB)
#include <libdeflate.h>
#endif

#include "tools/spihost/sparse_deflate.h"

namespace spihost {

namespace {

constexpr size_t kChannels = 3;
constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kChunkFrame = 12; // length, type and CRC around the chunk's data
constexpr size_t kHeaderData = 13;

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The deflate library behind the writer: zlib streams at a level, the CRC-32 that PNG
// chunks carry, and the Adler-32 that ends a zlib stream. Each picture is compressed once
// at the writer's level, after its filter has been chosen by compressing a sample of its
// rows at a fast level.
#if defined(SPIHOST_PNG_ZLIB)
// zlib (the Windows build): its default level for colour pictures and noise, its best for
// palette pictures, which have a third of the bytes.
constexpr int kSampleLevel = 1;
constexpr int kLevel = 6;          // colour pictures
constexpr int kPaletteLevel = 9;   // palette pictures
constexpr int kSparsePaletteLevel = 9;
constexpr int kNoneLevel = 6;      // colour pictures written with None
constexpr int kNonePaletteLevel = 9;
constexpr int kDistantLevel = 9;   // sparse palette pictures written with None over the sample's best
constexpr int kRampPaletteLevel = 9;
constexpr int kNoiseLevel = 6;     // pictures whose sample shrinks to no less than half

class Deflater {
public:
    explicit Deflater(int level) : level_(level) {}
    bool ready() const { return true; }
    size_t bound(size_t size) const { return compressBound(static_cast<uLong>(size)); }
    size_t compress(const uint8_t *in, size_t size, uint8_t *out, size_t room) const {
        uLongf written = static_cast<uLongf>(room);
        if (compress2(out, &written, in, static_cast<uLong>(size), level_) != Z_OK) return 0;
        return written;
    }

private:
    int level_;
};

uint32_t crc_of(const uint8_t *p, size_t size) {
    return static_cast<uint32_t>(crc32(crc32(0, Z_NULL, 0), p, static_cast<uInt>(size)));
}

uint32_t adler_of(const uint8_t *p, size_t size) {
    return static_cast<uint32_t>(adler32(adler32(0, Z_NULL, 0), p, static_cast<uInt>(size)));
}
#else
// libdeflate at level 5 for colour and palette pictures: its levels 6 and up write 1 to
// 7 per cent less on photo-like pictures and error diffusion, at one and a half to three
// times the time. Pictures written with None (ordered dithering, paper grain, and few
// colours with repeats far apart) take level 6, which finds their repeats a row pattern
// or more back: ordered dithering 1.09 x what zlib's best writes instead of 1.17, line art
// on grainy paper 1.09 instead of 1.12, at about one and a half times the time. Palette
// pictures for which None was taken over the sample's best take level 7 when sparse (pixel
// art 1.09 x instead of 1.25 at level 6). Sparse palette pictures take level 6: their few
// bytes take it quickly. Noise takes level 1: its
// matches are short and few, and the deeper levels only write more in more time (random
// words 0.996 x optipng at level 1, 1.012 at level 5).
constexpr int kSampleLevel = 1;
constexpr int kLevel = 5;
constexpr int kPaletteLevel = 5;
constexpr int kNoneLevel = 6;
constexpr int kNonePaletteLevel = 6;
constexpr int kSparsePaletteLevel = 6;
// Palette ramps (a sample that shrinks below 1.5 per cent) go to zlib's best level instead,
// a negative level here: its long hash chains find the repeats a row or more back among
// a ramp's residues, which libdeflate's levels up to 9 miss (horizontal ramp 1.00 x
// optipng instead of 1.30), and indices that compress that well take it a millisecond or
// two. Flat art and text, a little less sparse, would take zlib's best level ten times
// as long as stb's whole writer.
constexpr int kRampPaletteLevel = -9;
constexpr int kDistantLevel = 7;
constexpr int kNoiseLevel = 1;

class Deflater {
public:
    explicit Deflater(int level)
        : zlib_level_(level < 0 ? -level : 0), c_(level < 0 ? nullptr : libdeflate_alloc_compressor(level)) {}
    ~Deflater() { libdeflate_free_compressor(c_); }
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;
    bool ready() const { return zlib_level_ != 0 || c_ != nullptr; }
    size_t bound(size_t size) const {
        return zlib_level_ ? compressBound(static_cast<uLong>(size)) : libdeflate_zlib_compress_bound(c_, size);
    }
    size_t compress(const uint8_t *in, size_t size, uint8_t *out, size_t room) const {
        if (!zlib_level_) return libdeflate_zlib_compress(c_, in, size, out, room);
        uLongf written = static_cast<uLongf>(room);
        if (compress2(out, &written, in, static_cast<uLong>(size), zlib_level_) != Z_OK) return 0;
        return written;
    }
    // A raw deflate stream, without zlib's header and check (libdeflate's levels only):
    // one part of a picture compressed in parts.
    size_t raw_bound(size_t size) const { return libdeflate_deflate_compress_bound(c_, size); }
    size_t compress_raw(const uint8_t *in, size_t size, uint8_t *out, size_t room) const {
        return libdeflate_deflate_compress(c_, in, size, out, room);
    }

private:
    int zlib_level_; // zlib at this level when not 0, else libdeflate
    libdeflate_compressor *c_;
};

uint32_t crc_of(const uint8_t *p, size_t size) {
    return libdeflate_crc32(0, p, size);
}

uint32_t adler_of(const uint8_t *p, size_t size) {
    return libdeflate_adler32(1, p, size);
}

// Ends the raw deflate stream `part` so that another can follow it: its last block loses
// the flag that says it is the last, and an empty stored block brings the stream to a
// byte boundary. zlib's inflate finds where the last block starts (stopping at each block
// boundary), and checks on the way that the stream holds `expected` bytes. False when it
// does not.
bool open_end(std::vector<uint8_t> &part, size_t expected) {
    if (part.empty()) return false;
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, -15) != Z_OK) return false;
    uint8_t window[1 << 16];
    z.next_in = part.data();
    z.avail_in = static_cast<uInt>(part.size());
    // Where the last block's flag is: the first bit of the stream, until a block boundary
    // shows another block to follow. Each boundary also says how many bits of the last
    // byte taken are still unread: after the last block, that is its padding.
    size_t flag_at = 0;
    uint8_t flag = 1;
    unsigned padding = 8;
    size_t produced = 0;
    int ret = Z_OK;
    while (ret == Z_OK) {
        z.next_out = window;
        z.avail_out = sizeof window;
        ret = inflate(&z, Z_BLOCK);
        produced += sizeof window - z.avail_out;
        if (ret != Z_OK || !(z.data_type & 128)) continue;
        const unsigned unused = z.data_type & 7;
        if (z.data_type & 64) {
            padding = unused; // the end of the last block
        } else {
            // The next block's first bit is in the last byte taken when bits of it are
            // still unread, else in the next byte.
            flag_at = z.total_in - (unused ? 1 : 0);
            flag = unused ? static_cast<uint8_t>(0x100 >> unused) : 1;
        }
    }
    const bool whole = ret == Z_STREAM_END && z.avail_in == 0 && produced == expected && padding < 8;
    inflateEnd(&z);
    if (!whole || flag_at >= part.size() || !(part[flag_at] & flag)) return false;
    part[flag_at] = static_cast<uint8_t>(part[flag_at] & ~flag);
    // The empty stored block: three header bits of zero (not last, stored), padding to the
    // byte, then a length of 0 and its complement. It starts in the last byte's unused
    // (high) bits, cleared here; fewer than three of them take a byte more.
    part.back() = static_cast<uint8_t>(part.back() & ((1u << (8 - padding)) - 1));
    if (padding < 3) part.push_back(0);
    for (uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) part.push_back(b);
    return true;
}

#endif

// Sparse colour pictures (gradients and soft shading, whose sample shrinks below a tenth)
// go to the sparse encoder in both trees: it finds the diagonal ramp's repeats a few rows
// back among its runs of zero, which libdeflate's level 7 misses (1.03 x optipng instead
// of 1.49), in a third of the time. A level no library has stands for it.
constexpr int kSparseLevel = 100;

// What a sample's compressed size over its size says: above kNoiseRatio the picture is
// noise to the compressor, below kSparseRatio it is sparse. A palette picture whose
// sample with None was at most kNoneWithin times the best is written with None: on the
// whole picture None comes out ahead of what its sample shows (flat art, pixel art).
constexpr double kNoiseRatio = 0.5;
constexpr double kSparseRatio = 0.1;
constexpr double kRampRatio = 0.015; // below it, a palette picture is a ramp
constexpr double kNoneWithin = 1.16;

// Writes one chunk's frame around the `size` data bytes already at `chunk + 8`: length,
// type and CRC. Answers the chunk's whole size.
size_t frame_chunk(uint8_t *chunk, const char type[4], size_t size) {
    put_be32(chunk, static_cast<uint32_t>(size));
    memcpy(chunk + 4, type, 4);
    put_be32(chunk + 8 + size, crc_of(chunk + 4, size + 4));
    return size + kChunkFrame;
}

// Less work than this is done on one thread: starting another costs more than it saves.
constexpr size_t kSideBySideBytes = 128 * 1024;

// Runs `work` on up to `threads` threads, this one among them, no more than there are
// `jobs`; each call takes its jobs from a counter the caller keeps. Fewer threads when
// the system gives no more: the ones there are do the jobs.
template <class Work>
void on_threads(unsigned threads, size_t jobs, const Work &work) {
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads && t < jobs; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error &) {
            break;
        }
    }
    work();
    for (std::thread &t : helpers) t.join();
}

// The five filter types of PNG's filter method 0.
enum FilterType : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };
static_assert(static_cast<int>(PngFilter::none) == kNone && static_cast<int>(PngFilter::paeth) == kPaeth,
              "PngFilter's first five are PNG's filter types");

// On x86-64 ELF systems the filters are compiled twice, for the baseline processor and for
// AVX2, which takes twice the bytes a step; the loader picks the one the processor runs.
// The per-pixel-size bodies are inlined into each, so that each is compiled for both.
#if defined(__x86_64__) && defined(__ELF__) && defined(__GNUC__)
#define SPIHOST_FILTER_CLONES __attribute__((target_clones("avx2", "default")))
#define SPIHOST_INLINE inline __attribute__((always_inline))
#else
#define SPIHOST_FILTER_CLONES
#define SPIHOST_INLINE inline
#endif

// Filters one row of `n` bytes of `Bpp` bytes per pixel (`up` is the row above, all zero
// for the first row). The pixel size is a constant so that the compiler can take many
// bytes at a time.
template <size_t Bpp>
SPIHOST_INLINE void filter_row_of(FilterType type, const uint8_t *__restrict row, const uint8_t *__restrict up, size_t n,
                   uint8_t *__restrict out) {
    const size_t head = Bpp < n ? Bpp : n; // the first pixel has no left neighbour
    switch (type) {
    case kNone:
        memcpy(out, row, n);
        break;
    case kSub:
        for (size_t i = 0; i < head; ++i) out[i] = row[i];
        for (size_t i = head; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - Bpp]);
        break;
    case kUp:
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - up[i]);
        break;
    case kAverage:
        for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(row[i] - (up[i] >> 1));
        for (size_t i = head; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - ((row[i - Bpp] + up[i]) >> 1));
        break;
    case kPaeth:
        for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(row[i] - up[i]);
        for (size_t i = head; i < n; ++i) {
            // Sixteen bits are enough for the distances, so the compiler can take eight
            // or more bytes at a time.
            const int16_t a = row[i - Bpp], b = up[i], c = up[i - Bpp];
            const int16_t da = static_cast<int16_t>(b - c), db = static_cast<int16_t>(a - c);
            const int16_t dc = static_cast<int16_t>(da + db);
            const int16_t pa = da < 0 ? static_cast<int16_t>(-da) : da; // |p - a| where p = a + b - c
            const int16_t pb = db < 0 ? static_cast<int16_t>(-db) : db; // |p - b|
            const int16_t pc = dc < 0 ? static_cast<int16_t>(-dc) : dc; // |p - c|
            const int16_t bc = pb <= pc ? b : c;
            out[i] = static_cast<uint8_t>(row[i] - (pa <= pb && pa <= pc ? a : bc));
        }
        break;
    }
}

SPIHOST_FILTER_CLONES
void filter_row(FilterType type, const uint8_t *row, const uint8_t *up, size_t n, size_t bpp, uint8_t *out) {
    if (bpp == 3) filter_row_of<3>(type, row, up, n, out);
    else filter_row_of<1>(type, row, up, n, out);
}

inline unsigned magnitude(uint8_t residue) {
    const int v = static_cast<int8_t>(residue);
    return static_cast<unsigned>(v < 0 ? -v : v);
}

// The filter whose residues, as signed bytes, add up to the least on one row (the first of
// equals in filter order): all five measured in one pass, none of them stored.
template <size_t Bpp>
SPIHOST_INLINE FilterType least_residue_of(const uint8_t *__restrict row, const uint8_t *__restrict up, size_t n) {
    const size_t head = Bpp < n ? Bpp : n;
    unsigned sum[5] = {0, 0, 0, 0, 0};
    for (size_t i = 0; i < head; ++i) {
        sum[kNone] += magnitude(row[i]);
        sum[kSub] += magnitude(row[i]);
        sum[kUp] += magnitude(static_cast<uint8_t>(row[i] - up[i]));
        sum[kAverage] += magnitude(static_cast<uint8_t>(row[i] - (up[i] >> 1)));
        sum[kPaeth] += magnitude(static_cast<uint8_t>(row[i] - up[i]));
    }
    // In runs of 256 bytes, whose sums fit 16 bits (128 at most a byte), so that the
    // compiler can take many bytes at a time.
    for (size_t from = head; from < n; from += 256) {
        const size_t to = n - from < 256 ? n : from + 256;
        uint16_t none = 0, sub = 0, upper = 0, average = 0, paeth = 0;
        for (size_t i = from; i < to; ++i) {
            const int16_t a = row[i - Bpp], b = up[i], c = up[i - Bpp];
            const int16_t da = static_cast<int16_t>(b - c), db = static_cast<int16_t>(a - c);
            const int16_t dc = static_cast<int16_t>(da + db);
            const int16_t pa = da < 0 ? static_cast<int16_t>(-da) : da;
            const int16_t pb = db < 0 ? static_cast<int16_t>(-db) : db;
            const int16_t pc = dc < 0 ? static_cast<int16_t>(-dc) : dc;
            const int16_t bc = pb <= pc ? b : c;
            const int16_t predicted = pa <= pb && pa <= pc ? a : bc;
            none = static_cast<uint16_t>(none + magnitude(row[i]));
            sub = static_cast<uint16_t>(sub + magnitude(static_cast<uint8_t>(row[i] - a)));
            upper = static_cast<uint16_t>(upper + magnitude(static_cast<uint8_t>(row[i] - b)));
            average = static_cast<uint16_t>(average + magnitude(static_cast<uint8_t>(row[i] - ((a + b) >> 1))));
            paeth = static_cast<uint16_t>(paeth + magnitude(static_cast<uint8_t>(row[i] - predicted)));
        }
        sum[kNone] += none, sum[kSub] += sub, sum[kUp] += upper, sum[kAverage] += average, sum[kPaeth] += paeth;
    }
    FilterType chosen = kNone;
    for (uint8_t t = kSub; t <= kPaeth; ++t)
        if (sum[t] < sum[chosen]) chosen = static_cast<FilterType>(t);
    return chosen;
}

SPIHOST_FILTER_CLONES
FilterType least_residue(const uint8_t *row, const uint8_t *up, size_t n, size_t bpp) {
    return bpp == 3 ? least_residue_of<3>(row, up, n) : least_residue_of<1>(row, up, n);
}

// The colours of a picture that has at most 256 of them, and each pixel's index. Pictures
// drawn with few colours are written as palette pictures: a third of the bytes to filter
// and compress, and smaller files.
struct Palette {
    std::vector<uint8_t> colours;           // red-green-blue, in order of first use
    std::unique_ptr<uint8_t[]> indices;     // one per pixel, rows one after another
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "build_palette reads a pixel's three bytes as the low three of four");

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
            // Four bytes read at once where a fourth is there (all but a row's last pixel),
            // the fourth masked off: the key need only tell colours apart.
            uint32_t colour;
            if (x + 1 < width) {
                memcpy(&colour, p, 4);
                colour &= 0x00FFFFFFu;
            } else {
                colour = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
            }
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


// The rows to filter: the picture's pixels or its palette indices (packed when fewer than
// 8 bits each).
struct Rows {
    const uint8_t *data;
    size_t stride; // from one row to the next
    size_t bytes;  // of one row
    size_t bpp;    // bytes a pixel, at least 1
    size_t height;
};

// Filters rows `first` to `first + count - 1` into `out`, each its filter type byte and
// its filtered bytes.
void filter_rows(const Rows &rows, PngFilter filter, const uint8_t *zeros, size_t first, size_t count, uint8_t *out) {
    for (size_t y = first; y < first + count; ++y, out += rows.bytes + 1) {
        const uint8_t *row = rows.data + y * rows.stride;
        const uint8_t *up = y ? row - rows.stride : zeros;
        const FilterType type = filter == PngFilter::adaptive ? least_residue(row, up, rows.bytes, rows.bpp)
                                                              : static_cast<FilterType>(filter);
        out[0] = type;
        filter_row(type, row, up, rows.bytes, rows.bpp, out + 1);
    }
}

// The rows whose compressed size stands for the whole picture's: bands of 8 rows, one in
// every 64 (all rows of a small picture). Bands keep each row's neighbours, so repeats
// from one row to the next count as they will in the whole.
constexpr size_t kBand = 8, kBandEvery = 64;
bool sampled(size_t y, size_t height) {
    return height < 2 * kBandEvery || y % kBandEvery < kBand;
}

// What the sample says about the picture: the filter that compresses it smallest at a
// fast level, how far it shrinks with that filter (compressed size over size), and
// whether None came close to it. None keeps the repeats between distant rows (tiles,
// shapes seen again further down), which a sample of bands cuts off and the fast level
// hardly looks for.
struct SampleVerdict {
    PngFilter best = PngFilter::adaptive;
    double ratio = 1;
    bool none_close = false;
};

// The candidates tried on the sample; the adaptive candidate takes, row by row, the filter
// of least residue.
constexpr PngFilter kCandidates[] = {PngFilter::adaptive, PngFilter::none, PngFilter::sub, PngFilter::up};
constexpr size_t kCandidateCount = sizeof kCandidates / sizeof kCandidates[0];

SampleVerdict judge_sample(const Rows &rows, const uint8_t *zeros, unsigned threads) {
    SampleVerdict verdict;
    size_t count = 0;
    for (size_t y = 0; y < rows.height; ++y) count += sampled(y, rows.height);
    const size_t filtered_row = rows.bytes + 1;
    const size_t size = count * filtered_row;
    std::unique_ptr<uint8_t[]> sample(new (std::nothrow) uint8_t[kCandidateCount * size]);
    if (!sample) return verdict;
    size_t at = 0;
    for (size_t y = 0; y < rows.height; ++y) {
        if (!sampled(y, rows.height)) continue;
        for (size_t c = 0; c < kCandidateCount; ++c)
            filter_rows(rows, kCandidates[c], zeros, y, 1, sample.get() + c * size + at);
        at += filtered_row;
    }
    // The candidates are compressed side by side, each thread with a compressor of its own,
    // when they are large enough to pay for starting a thread.
    size_t compressed[kCandidateCount] = {};
    std::atomic<size_t> next{0};
    on_threads(kCandidateCount * size >= kSideBySideBytes ? threads : 1, kCandidateCount, [&] {
        const Deflater mine(kSampleLevel);
        if (!mine.ready()) return;
        const size_t room = mine.bound(size);
        std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[room]);
        if (!out) return;
        for (size_t c; (c = next++) < kCandidateCount;)
            compressed[c] = mine.compress(sample.get() + c * size, size, out.get(), room);
    });
    size_t smallest = ~size_t(0);
    for (size_t c = 0; c < kCandidateCount; ++c)
        if (compressed[c] && compressed[c] < smallest) smallest = compressed[c], verdict.best = kCandidates[c];
    if (smallest == ~size_t(0)) return verdict;
    verdict.ratio = double(smallest) / double(size);
    const size_t none = compressed[1];
    verdict.none_close = verdict.best != PngFilter::none && none && double(none) <= kNoneWithin * double(smallest);
    return verdict;
}

// The picture's zlib stream at once, the rows filtered first: what the Deflater does.
// Empty when memory runs out.
std::vector<uint8_t> whole_stream(const Rows &rows, PngFilter filter, int level, const uint8_t *zeros) {
    std::vector<uint8_t> stream;
    const size_t size = (rows.bytes + 1) * rows.height;
    // Left unfilled until written: clearing it first would cost a pass over it.
    std::unique_ptr<uint8_t[]> filtered(new (std::nothrow) uint8_t[size]);
    const Deflater deflater(level);
    if (!filtered || !deflater.ready()) return stream;
    filter_rows(rows, filter, zeros, 0, rows.height, filtered.get());
    stream.resize(deflater.bound(size));
    stream.resize(deflater.compress(filtered.get(), size, stream.data(), stream.size()));
    return stream;
}

// The zlib header of a stream compressed at `level`: deflate with a 32 KiB window, and the
// level's class (fastest, fast, default, best), its check bits making the pair a
// multiple of 31.
void put_zlib_header(std::vector<uint8_t> &stream, int level) {
    const unsigned cmf = 0x78, flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned flg = flevel << 6;
    flg += (31 - (cmf * 256 + flg) % 31) % 31;
    stream.push_back(static_cast<uint8_t>(cmf));
    stream.push_back(static_cast<uint8_t>(flg));
}

void put_adler(std::vector<uint8_t> &stream, uint32_t adler) {
    uint8_t check[4];
    put_be32(check, adler);
    stream.insert(stream.end(), check, check + 4);
}

// A large picture is filtered and compressed in parts of whole rows, each on a thread of
// its own, then joined into the one zlib stream a PNG holds. The number of parts follows
// from the picture's size alone, so the file's bytes are the same however many threads
// make them.
constexpr size_t kPartBytes = 200 * 1024; // filtered bytes a part, at least
constexpr size_t kMostParts = 4;

// One part: its filtered bytes `from` to `to` (whole rows), their Adler-32, and its
// deflate stream, which ends on a byte boundary when another part follows it.
struct Part {
    size_t from = 0, to = 0;
    uint32_t adler = 1;
    std::vector<uint8_t> deflated;
};

std::vector<Part> parts_of(const Rows &rows) {
    const size_t row = rows.bytes + 1;
    const size_t count = std::max<size_t>(1, std::min(kMostParts, row * rows.height / kPartBytes));
    const size_t rows_each = (rows.height + count - 1) / count;
    std::vector<Part> parts(count);
    for (size_t k = 0; k < count; ++k) {
        parts[k].from = std::min(rows.height, k * rows_each) * row;
        parts[k].to = std::min(rows.height, (k + 1) * rows_each) * row;
    }
    return parts;
}

// Filters the rows of `part` into their place in `filtered`, and takes their Adler-32.
void filter_part(const Rows &rows, PngFilter filter, const uint8_t *zeros, Part &part, uint8_t *filtered) {
    const size_t row = rows.bytes + 1;
    filter_rows(rows, filter, zeros, part.from / row, (part.to - part.from) / row, filtered + part.from);
    part.adler = adler_of(filtered + part.from, part.to - part.from);
}

// The one zlib stream of the parts: the header, each part's deflate stream, and the
// Adler-32 of all the filtered bytes. Empty when a part has no stream or memory runs out.
std::vector<uint8_t> joined(const std::vector<Part> &made, int level) {
    std::vector<uint8_t> stream;
    size_t total = 2 + 4;
    for (const Part &part : made) {
        if (part.deflated.empty()) return stream;
        total += part.deflated.size();
    }
    try {
        stream.reserve(total);
    } catch (const std::bad_alloc &) {
        return stream;
    }
    put_zlib_header(stream, level);
    uLong adler = 1;
    for (const Part &part : made) {
        stream.insert(stream.end(), part.deflated.begin(), part.deflated.end());
        adler = adler32_combine(adler, part.adler, static_cast<z_off_t>(part.to - part.from));
    }
    put_adler(stream, static_cast<uint32_t>(adler));
    return stream;
}

// A sparse picture's zlib stream, made by the sparse encoder in parts: all the rows are
// filtered first, a part each on a thread, and then each part is compressed on a thread,
// looking back into the part before it as far as the window reaches, so that a joint
// costs only a block's codes and an empty stored block (a few dozen bytes). Empty when
// memory runs out.
std::vector<uint8_t> sparse_stream(const Rows &rows, PngFilter filter, const uint8_t *zeros, unsigned threads) {
    const size_t size = (rows.bytes + 1) * rows.height;
    // Left unfilled until written: clearing it first would cost a pass over it.
    std::unique_ptr<uint8_t[]> filtered(new (std::nothrow) uint8_t[size]);
    if (!filtered) return {};
    std::vector<Part> made = parts_of(rows);
    std::atomic<size_t> next{0};
    on_threads(threads, made.size(), [&] {
        for (size_t k; (k = next++) < made.size();) filter_part(rows, filter, zeros, made[k], filtered.get());
    });
    next = 0;
    on_threads(threads, made.size(), [&] {
        for (size_t k; (k = next++) < made.size();)
            made[k].deflated = deflate_sparse_part(filtered.get(), made[k].from, made[k].to, k + 1 == made.size());
    });
    return joined(made, 6);
}

#if defined(SPIHOST_PNG_ZLIB)
std::vector<uint8_t> library_stream(const Rows &rows, PngFilter filter, int level, const uint8_t *zeros, unsigned) {
    return whole_stream(rows, filter, level, zeros);
}
#else
// With the library, each part is a deflate stream of its own, which cannot look back into
// the one before it: the file grows by the repeats a joint cuts off (0.05 per cent over
// the bench's pictures, 1.25 at most on one).
std::vector<uint8_t> library_stream(const Rows &rows, PngFilter filter, int level, const uint8_t *zeros,
                                    unsigned threads) {
    if (level < 0) return whole_stream(rows, filter, level, zeros); // zlib's levels
    // Left unfilled until written: clearing it first would cost a pass over it.
    std::unique_ptr<uint8_t[]> filtered(new (std::nothrow) uint8_t[(rows.bytes + 1) * rows.height]);
    if (!filtered) return {};
    std::vector<Part> made = parts_of(rows);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    on_threads(threads, made.size(), [&] {
        const Deflater mine(level);
        if (!mine.ready()) failed = true;
        for (size_t k; !failed && (k = next++) < made.size();) {
            Part &part = made[k];
            filter_part(rows, filter, zeros, part, filtered.get());
            const uint8_t *in = filtered.get() + part.from;
            const size_t bytes = part.to - part.from;
            std::vector<uint8_t> &out = part.deflated;
            try {
                out.resize(mine.raw_bound(bytes) + 5);
            } catch (const std::bad_alloc &) {
                failed = true;
                break;
            }
            out.resize(mine.compress_raw(in, bytes, out.data(), out.size()));
            if (out.empty() || (k + 1 < made.size() && !open_end(out, bytes))) failed = true;
        }
    });
    if (failed) return {};
    return joined(made, level);
}
#endif

// The picture's zlib stream at `level`: the sparse encoder's or the tree's library's.
std::vector<uint8_t> zlib_stream(const Rows &rows, PngFilter filter, int level, const uint8_t *zeros,
                                 unsigned threads) {
    if (level == kSparseLevel) return sparse_stream(rows, filter, zeros, threads);
    return library_stream(rows, filter, level, zeros, threads);
}

// Palette indices packed `Depth` bits each (1, 2 or 4), the first pixel in a byte's
// highest bits, rows padded to whole bytes. Each byte is made whole and stored once.
template <unsigned Depth>
void pack_rows(const uint8_t *indices, size_t width, size_t height, size_t row_bytes, uint8_t *out) {
    constexpr size_t kPerByte = 8 / Depth;
    for (size_t y = 0; y < height; ++y) {
        const uint8_t *index = indices + y * width;
        uint8_t *row = out + y * row_bytes;
        size_t x = 0;
        for (; x + kPerByte <= width; x += kPerByte) {
            unsigned byte = 0;
            for (size_t k = 0; k < kPerByte; ++k) byte = (byte << Depth) | index[x + k];
            *row++ = static_cast<uint8_t>(byte);
        }
        if (x < width) {
            unsigned byte = 0;
            for (size_t k = 0; k < kPerByte; ++k) byte = (byte << Depth) | (x + k < width ? index[x + k] : 0u);
            *row = static_cast<uint8_t>(byte);
        }
    }
}

std::unique_ptr<uint8_t[]> pack_indices(const uint8_t *indices, size_t width, size_t height, unsigned depth, size_t *row_bytes) {
    *row_bytes = (width * depth + 7) / 8;
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[*row_bytes * height]);
    if (!out) return out;
    if (depth == 1) pack_rows<1>(indices, width, height, *row_bytes, out.get());
    else if (depth == 2) pack_rows<2>(indices, width, height, *row_bytes, out.get());
    else pack_rows<4>(indices, width, height, *row_bytes, out.get());
    return out;
}

} // namespace

std::vector<uint8_t> encode_png(const uint8_t *rgb, size_t width, size_t height, size_t stride, PngFilter filter,
                                unsigned threads) {
    std::vector<uint8_t> out;
    const size_t kPngLimit = 0x7FFFFFFF;
    if (width == 0 || height == 0 || width > kPngLimit || height > kPngLimit) return out;
    if (width * kChannels / kChannels != width || stride < width * kChannels) return out;
    // zlib counts in 32 bits on Windows; larger pictures are not ours to write.
    if (width * kChannels + 1 > std::numeric_limits<uint32_t>::max() / height) return out;

    // Few colours: the palette's indices are written instead, as few bits each as hold
    // them.
    Palette palette;
    const bool indexed = build_palette(rgb, width, height, stride, &palette);
    const size_t colours = palette.colours.size() / kChannels;
    const unsigned depth = !indexed ? 8 : colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8;
    Rows rows{rgb, stride, width * kChannels, kChannels, height};
    std::unique_ptr<uint8_t[]> packed;
    if (indexed && depth < 8) {
        size_t row_bytes = 0;
        packed = pack_indices(palette.indices.get(), width, height, depth, &row_bytes);
        if (!packed) return out;
        rows = Rows{packed.get(), row_bytes, row_bytes, 1, height};
    } else if (indexed) {
        rows = Rows{palette.indices.get(), width, width, 1, height};
    }

    const std::vector<uint8_t> zeros(rows.bytes, 0);
    // The filter and the level follow from what the sample says. Pictures that hardly
    // shrink (noise) are compressed at the fast level: the few short repeats it finds are
    // all there is. Palette pictures that had None close to the best take None. Pictures
    // written with None take a deeper level, which looks far enough back for the distant
    // repeats None keeps (dither patterns, tiles, shapes seen again). Sparse pictures,
    // whose sample shrinks below a tenth, take a deeper level too: their repeats are long,
    // so it costs them little.
    int level = indexed ? kPaletteLevel : kLevel;
    if (filter == PngFilter::chosen) {
        const SampleVerdict verdict = judge_sample(rows, zeros.data(), threads);
        filter = verdict.best;
        if (verdict.ratio > kNoiseRatio) {
            level = kNoiseLevel;
        } else if (indexed && verdict.none_close) {
            filter = PngFilter::none;
            level = verdict.ratio < kSparseRatio ? kDistantLevel : kNonePaletteLevel;
        } else if (filter == PngFilter::none) {
            level = indexed ? kNonePaletteLevel : kNoneLevel;
        } else if (verdict.ratio < kSparseRatio) {
            level = indexed ? kSparsePaletteLevel : kSparseLevel;
        }
        // Palette ramps, whatever their filter: the deepest search costs them little.
        if (indexed && verdict.ratio < kRampRatio) level = kRampPaletteLevel;
    }

    const std::vector<uint8_t> stream = zlib_stream(rows, filter, level, zeros.data(), threads);
    if (stream.empty() || stream.size() > kPngLimit) return out;
    const size_t palette_chunk = indexed ? kChunkFrame + palette.colours.size() : 0;
    const size_t idat_at = sizeof kSignature + kChunkFrame + kHeaderData + palette_chunk;
    try {
        out.resize(idat_at + kChunkFrame + stream.size() + kChunkFrame);
    } catch (const std::bad_alloc &) {
        return out;
    }
    uint8_t *p = out.data();
    memcpy(p, kSignature, sizeof kSignature);
    uint8_t *header = p + sizeof kSignature;
    put_be32(header + 8, static_cast<uint32_t>(width));
    put_be32(header + 12, static_cast<uint32_t>(height));
    header[16] = static_cast<uint8_t>(depth); // bits per channel or index
    header[17] = indexed ? 3 : 2;             // colour type: palette, or red-green-blue
    header[18] = 0;                           // deflate
    header[19] = 0;                           // filter method 0
    header[20] = 0;                           // not interlaced
    uint8_t *next = header + frame_chunk(header, "IHDR", kHeaderData);
    if (indexed) {
        memcpy(next + 8, palette.colours.data(), palette.colours.size());
        frame_chunk(next, "PLTE", palette.colours.size());
    }
    memcpy(p + idat_at + 8, stream.data(), stream.size());
    const size_t end_at = idat_at + frame_chunk(p + idat_at, "IDAT", stream.size());
    frame_chunk(p + end_at, "IEND", 0);
    return out;
}

} // namespace spihost
