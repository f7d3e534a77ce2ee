/*
 * Builds the benchmark pictures from fixed seeds and formulas, so every run produces identical
 * bytes. Generators work in intensities or 0xRRGGBB colours; put, or diffused's own loop,
 * quantises each channel to 32 levels and stores the b16_word big-endian. Random and ValueNoise
 * supply all randomness, and each generator draws in a fixed order, so moving any draw or
 * constructor changes its picture. sample_pictures pairs each generator with its name.
 */
#include "bench/sample_pictures.h"

#include <math.h>

#include "picture/b16_format.h"

namespace bench {

namespace {

// Xorshift generator; the state must stay nonzero, since zero maps to zero forever.
struct Random {
    uint32_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    // Keeps the top 24 bits and scales by 2^-24, so results lie in [0, 1), at most
    // 16777215/16777216.
    double unit() { return (next() >> 8) * (1.0 / 16777216.0); }
};

// Rounds half away from zero and clamps to 0..31: 0.5 gives lround(15.5) = 16, and -0.1 gives 0.
unsigned level(double v) {
    const long l = lround(v * 31.0);
    return static_cast<unsigned>(l < 0 ? 0 : l > 31 ? 31 : l);
}

// Stores a pixel, big-endian, from three intensities in [0, 1].
void put(std::vector<uint8_t> &b, size_t x, size_t y, double r, double g, double bl) {
    // b16_word takes blue first and red last, the reverse of put's parameters.
    const uint16_t w = b16_word(level(bl), level(g), level(r));
    b[(y * kB16Width + x) * 2] = static_cast<uint8_t>(w >> 8);
    b[(y * kB16Width + x) * 2 + 1] = static_cast<uint8_t>(w);
}

// Smooth value noise: a lattice of random values, interpolated with a smooth step.
struct ValueNoise {
    size_t cell;
    size_t columns;
    std::vector<double> lattice;
    // The two extra lattice columns and rows keep cx + 1 and cy + 1 inside the lattice even when
    // the picture size is not a multiple of cell_size.
    ValueNoise(Random &rnd, size_t cell_size) : cell(cell_size), columns(kB16Width / cell_size + 2) {
        lattice.resize(columns * (kB16Rows / cell_size + 2));
        for (double &v : lattice) v = rnd.unit();
    }
    double at(size_t x, size_t y) const {
        const size_t cx = x / cell, cy = y / cell;
        double fx = double(x % cell) / cell, fy = double(y % cell) / cell;
        // Smoothstep 3f² − 2f³ flattens the slope at lattice points: 0.25 becomes 0.15625, while
        // 0.5 stays 0.5.
        fx = fx * fx * (3 - 2 * fx);
        fy = fy * fy * (3 - 2 * fy);
        const double *r0 = &lattice[cy * columns + cx], *r1 = r0 + columns;
        const double top = r0[0] + (r0[1] - r0[0]) * fx, bottom = r1[0] + (r1[1] - r1[0]) * fx;
        return top + (bottom - top) * fy;
    }
};

std::vector<uint8_t> photo() {
    std::vector<uint8_t> b(kB16SourceSize);
    Random rnd{0x9E3779B9u};
    // The five noises draw from rnd in declaration order, before any per-pixel noise.
    const ValueNoise shape_r(rnd, 96), shape_g(rnd, 80), shape_b(rnd, 112), light(rnd, 40), texture(rnd, 6);
    for (size_t y = 0; y < kB16Rows; ++y)
        for (size_t x = 0; x < kB16Width; ++x) {
            // Lighting scales the shapes by 0.55..1.0 and texture shifts them by ±0.04; level
            // clamps anything outside [0, 1].
            const double l = 0.55 + 0.45 * light.at(x, y);
            const double t = 0.08 * (texture.at(x, y) - 0.5);
            const double n = 0.035 * (rnd.unit() - 0.5); // sensor noise, about a level
            put(b, x, y, shape_r.at(x, y) * l + t + n, shape_g.at(x, y) * l + t + n * 0.8, shape_b.at(x, y) * l + t + n);
        }
    return b;
}

std::vector<uint8_t> art() {
    std::vector<uint8_t> b(kB16SourceSize);
    Random rnd{0x1234567u};
    std::vector<uint32_t> paint(kB16Width * kB16Rows, 0);
    // Sky, then flat shapes with dark outlines, as in drawn game art.
    for (size_t y = 0; y < kB16Rows; ++y)
        for (size_t x = 0; x < kB16Width; ++x) paint[y * kB16Width + x] = y < 120 ? 0x6A8FD0u : 0x4C7A3Au;
    // Later shapes paint over earlier ones; d is the ellipse's squared distance or the rectangle's
    // largest axis distance, below 1 inside.
    for (int shape = 0; shape < 40; ++shape) {
        const double cx = rnd.unit() * kB16Width, cy = rnd.unit() * kB16Rows;
        const double rx = 10 + rnd.unit() * 80, ry = 8 + rnd.unit() * 50;
        const uint32_t colour = rnd.next() & 0xFFFFFFu;
        const bool ellipse = rnd.next() & 1;
        for (size_t y = 0; y < kB16Rows; ++y)
            for (size_t x = 0; x < kB16Width; ++x) {
                const double dx = (x - cx) / rx, dy = (y - cy) / ry;
                const double d = ellipse ? dx * dx + dy * dy : fmax(fabs(dx), fabs(dy));
                // Pixels where d exceeds 0.93 form the dark outline: about 7% of the half-size for
                // rectangles, about 3.6% for ellipses, where d is squared.
                if (d < 1) paint[y * kB16Width + x] = d > 0.93 ? 0x202020u : colour;
            }
    }
    for (size_t y = 0; y < kB16Rows; ++y)
        for (size_t x = 0; x < kB16Width; ++x) {
            const uint32_t c = paint[y * kB16Width + x];
            put(b, x, y, (c >> 16 & 255) / 255.0, (c >> 8 & 255) / 255.0, (c & 255) / 255.0);
        }
    return b;
}

std::vector<uint8_t> gradient() {
    std::vector<uint8_t> b(kB16SourceSize);
    for (size_t y = 0; y < kB16Rows; ++y)
        for (size_t x = 0; x < kB16Width; ++x) {
            // Red follows x, blue falls with y and green averages both, so the top-left corner is
            // (0, 0, 1) and the bottom-right (1, 1, 0).
            const double u = double(x) / (kB16Width - 1), v = double(y) / (kB16Rows - 1);
            put(b, x, y, u, 0.5 * (u + v), 1 - v);
        }
    return b;
}

std::vector<uint8_t> random_words() {
    std::vector<uint8_t> b(kB16SourceSize);
    Random rnd{2463534242u};
    for (uint8_t &byte : b) byte = static_cast<uint8_t>(rnd.next() >> 11);
    return b;
}

// Smooth ramps as a painter's gradient tool makes them: one channel at a time, so that the
// 32 levels show as bands.
std::vector<uint8_t> horizontal() {
    std::vector<uint8_t> b(kB16SourceSize);
    for (size_t y = 0; y < kB16Rows; ++y)
        for (size_t x = 0; x < kB16Width; ++x) {
            const double u = double(x) / (kB16Width - 1);
            // The left edge gets (0.05, 0.2, 0.8) and the right edge (0.95, 0.8, 0.1).
            put(b, x, y, 0.9 * u + 0.05, 0.2 + 0.6 * u * u, 0.8 - 0.7 * u);
        }
    return b;
}

std::vector<uint8_t> vertical() {
    std::vector<uint8_t> b(kB16SourceSize);
    for (size_t y = 0; y < kB16Rows; ++y)
        for (size_t x = 0; x < kB16Width; ++x) {
            const double v = double(y) / (kB16Rows - 1);
            put(b, x, y, 0.1 + 0.5 * v, 0.3 + 0.6 * (1 - v), 0.95 - 0.4 * v); // a sky
        }
    return b;
}

std::vector<uint8_t> radial() {
    std::vector<uint8_t> b(kB16SourceSize);
    for (size_t y = 0; y < kB16Rows; ++y)
        for (size_t x = 0; x < kB16Width; ++x) {
            // Distance is scaled by 380 across and 170 down around (420, 90); the centre gets
            // (1.0, 0.8, 0.6) and anything outside the ellipse (0.1, 0.05, 0.3).
            const double dx = (double(x) - 420) / 380, dy = (double(y) - 90) / 170;
            const double d = sqrt(dx * dx + dy * dy), glow = d > 1 ? 0 : 1 - d;
            put(b, x, y, 0.1 + 0.9 * glow, 0.05 + 0.75 * glow * glow, 0.3 + 0.3 * glow);
        }
    return b;
}

// A smooth picture with soft shading and no noise, the source of the dithered ones.
double shade(const ValueNoise &n, size_t x, size_t y, double tint) {
    // With noise in [0, 1) and tint in [−1, 1], the shade stays within [0.05, 0.95]; tint has no
    // effect at x = 0.
    return 0.15 + 0.7 * n.at(x, y) + 0.1 * tint * (double(x) / kB16Width);
}

// Ordered (Bayer 4 x 4) dithering down to 8 levels a channel, as pictures made for fewer
// colours than B16 holds look.
std::vector<uint8_t> ordered() {
    std::vector<uint8_t> b(kB16SourceSize);
    Random rnd{0xBADC0DEu};
    const ValueNoise r(rnd, 120), g(rnd, 90), bl(rnd, 150);
    static const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    auto dither = [](double v, size_t x, size_t y) {
        // Thresholds (k + 0.5) / 16 spread the 16 cells over (0, 1). For v = 0.5, 3.5 + t gives
        // 3/7 where t < 0.5 (cells 0 to 7) and 4/7 elsewhere, half of each 4 × 4 block.
        const double t = (bayer[y & 3][x & 3] + 0.5) / 16.0;
        const double q = floor(v * 7 + t) / 7;
        return q < 0 ? 0 : q > 1 ? 1 : q;
    };
    for (size_t y = 0; y < kB16Rows; ++y)
        for (size_t x = 0; x < kB16Width; ++x)
            put(b, x, y, dither(shade(r, x, y, 1), x, y), dither(shade(g, x, y, 0), x, y), dither(shade(bl, x, y, -1), x, y));
    return b;
}

// Error diffusion (Floyd-Steinberg) of a smooth picture onto B16's own 32 levels: a fine
// grain everywhere, as converters that dither give.
std::vector<uint8_t> diffused() {
    std::vector<uint8_t> b(kB16SourceSize);
    Random rnd{0xD1FF05Eu};
    const ValueNoise n[3] = {ValueNoise(rnd, 100), ValueNoise(rnd, 70), ValueNoise(rnd, 130)};
    std::vector<double> plane(kB16Width * kB16Rows);
    std::vector<unsigned> levels[3];
    for (int c = 0; c < 3; ++c) {
        // The plane is fully rewritten for each channel, so no error left from the previous
        // channel carries over.
        for (size_t y = 0; y < kB16Rows; ++y)
            for (size_t x = 0; x < kB16Width; ++x) plane[y * kB16Width + x] = shade(n[c], x, y, c - 1.0) * 31;
        levels[c].resize(plane.size());
        // The scan runs left to right, then top to bottom, because error only flows to pixels not
        // yet quantised.
        for (size_t y = 0; y < kB16Rows; ++y)
            for (size_t x = 0; x < kB16Width; ++x) {
                const double v = plane[y * kB16Width + x];
                const long l = lround(v);
                const unsigned q = static_cast<unsigned>(l < 0 ? 0 : l > 31 ? 31 : l);
                levels[c][y * kB16Width + x] = q;
                // For v = 12.4: q = 12 and e = 0.4, so the right neighbour gains 0.175 and the
                // three below gain 0.075, 0.125 and 0.025; error beyond the picture's edges is
                // dropped.
                const double e = v - q;
                if (x + 1 < kB16Width) plane[y * kB16Width + x + 1] += e * 7 / 16;
                if (y + 1 < kB16Rows) {
                    if (x) plane[(y + 1) * kB16Width + x - 1] += e * 3 / 16;
                    plane[(y + 1) * kB16Width + x] += e * 5 / 16;
                    if (x + 1 < kB16Width) plane[(y + 1) * kB16Width + x + 1] += e * 1 / 16;
                }
            }
    }
    for (size_t i = 0; i < plane.size(); ++i) {
        const uint16_t w = b16_word(levels[2][i], levels[1][i], levels[0][i]);
        b[i * 2] = static_cast<uint8_t>(w >> 8);
        b[i * 2 + 1] = static_cast<uint8_t>(w);
    }
    return b;
}

// A game screen's text window over a flat scene: panels with outlines, lines of text in a
// blocky font with a shadow, a few flat-coloured shapes.
std::vector<uint8_t> text() {
    std::vector<uint32_t> paint(kB16Width * kB16Rows, 0x2F4F6Fu);
    // Fills the half-open box [x0, x1) × [y0, y1), painting its one-pixel border in edge and the
    // inside in fill.
    auto rect = [&](size_t x0, size_t y0, size_t x1, size_t y1, uint32_t fill, uint32_t edge) {
        for (size_t y = y0; y < y1; ++y)
            for (size_t x = x0; x < x1; ++x)
                paint[y * kB16Width + x] = (y == y0 || y + 1 == y1 || x == x0 || x + 1 == x1) ? edge : fill;
    };
    Random rnd{0x7E47u};
    for (int k = 0; k < 12; ++k) {
        const size_t x = rnd.next() % 560, y = rnd.next() % 90, w = 20 + rnd.next() % 60, h = 10 + rnd.next() % 40;
        rect(x, y, x + w, y + h, rnd.next() & 0xFFFFFFu, 0x101010u);
    }
    rect(16, 120, 624, 216, 0x18184Au, 0xE0E0E0u);
    rect(18, 122, 622, 214, 0x20205Cu, 0x8080C0u);
    // Glyphs of 6 x 10 pixels, 8 pixels apart, each drawn from its own bits.
    for (size_t line = 0; line < 5; ++line)
        for (size_t col = 0; col < 72; ++col) {
            // Every 11th position is blank and draws nothing from rnd.
            const uint32_t glyph = (line * 72 + col) % 11 == 0 ? 0 : (rnd.next() % 40) * 2654435761u;
            for (size_t gy = 0; gy < 10; ++gy)
                for (size_t gx = 0; gx < 6; ++gx) {
                    // Bit (gy × 3 + gx) mod 31 of the pattern decides each pixel; the top row and
                    // right column stay empty as spacing.
                    if (!glyph || !((glyph >> ((gy * 3 + gx) % 31)) & 1) || gy == 0 || gx == 5) continue;
                    // The last glyph ends at x = 28 + 71 × 8 + 4 = 600 and the last line at y =
                    // 130 + 4 × 16 + 9 = 203, so the glyphs and their shadows stay inside the
                    // inner panel.
                    const size_t x = 28 + col * 8 + gx, y = 130 + line * 16 + gy;
                    // Pixels are visited in rising order, so a later white pixel overwrites any
                    // shadow at its spot.
                    paint[(y + 1) * kB16Width + x + 1] = 0x000000u; // the shadow
                    paint[y * kB16Width + x] = 0xF8F8F8u;
                }
        }
    std::vector<uint8_t> b(kB16SourceSize);
    for (size_t y = 0; y < kB16Rows; ++y)
        for (size_t x = 0; x < kB16Width; ++x) {
            const uint32_t c = paint[y * kB16Width + x];
            put(b, x, y, (c >> 16 & 255) / 255.0, (c >> 8 & 255) / 255.0, (c & 255) / 255.0);
        }
    return b;
}

// Pixel art: 16 x 16 tiles from a 16-colour palette, laid out as a map, each tile pixel
// drawn 2 x 2, and a few sprites over them.
std::vector<uint8_t> pixelart() {
    Random rnd{0x91CE1u};
    uint32_t palette[16];
    for (uint32_t &c : palette) c = rnd.next() & 0xF8F8F8u;
    uint8_t tiles[6][8][8];
    for (auto &tile : tiles)
        for (auto &row : tile)
            for (uint8_t &p : row) p = static_cast<uint8_t>(rnd.next() % 4 == 0 ? rnd.next() % 16 : 3);
    std::vector<uint8_t> index(kB16Width * kB16Rows);
    for (size_t y = 0; y < kB16Rows; ++y)
        for (size_t x = 0; x < kB16Width; ++x) {
            const size_t tx = x / 16, ty = y / 16;
            // Chooses one of the 6 tiles for each 16 × 16 cell from its column and row; halving x
            // and y draws each tile pixel as 2 × 2.
            const size_t t = (tx * 7 + ty * 3 + (tx / 5) * ty) % 6;
            index[y * kB16Width + x] = tiles[t][(y / 2) % 8][(x / 2) % 8];
        }
    for (int s = 0; s < 10; ++s) {
        // Corners stay below width − 32 and rows − 32, so each 32 × 32 sprite box fits.
        const size_t sx = rnd.next() % (kB16Width - 32), sy = rnd.next() % (kB16Rows - 32);
        for (size_t y = 0; y < 32; ++y)
            for (size_t x = 0; x < 32; ++x) {
                const double dx = (double(x) - 15.5) / 16, dy = (double(y) - 15.5) / 16;
                // Draws a disc of radius √0.9 × 16, about 15.2, in palette entries 8 to 15 as
                // diagonal stripes two pixels wide, shifted per sprite.
                if (dx * dx + dy * dy < 0.9) index[(sy + y) * kB16Width + sx + x] = static_cast<uint8_t>(8 + ((x / 2 + y / 2 + s) % 8));
            }
    }
    std::vector<uint8_t> b(kB16SourceSize);
    for (size_t i = 0; i < index.size(); ++i) {
        const uint32_t c = palette[index[i]];
        put(b, i % kB16Width, i / kB16Width, (c >> 16 & 255) / 255.0, (c >> 8 & 255) / 255.0, (c & 255) / 255.0);
    }
    return b;
}

// Scanned line art: off-white paper with grain, dark strokes of uneven weight with soft
// edges.
std::vector<uint8_t> lineart() {
    std::vector<double> ink(kB16Width * kB16Rows, 0);
    Random rnd{0x5CA77EDu};
    for (int stroke = 0; stroke < 60; ++stroke) {
        // Each stroke walks 300 steps, its heading drifting by up to ±0.125 radians a step, with y
        // moving at half speed.
        double x = rnd.unit() * kB16Width, y = rnd.unit() * kB16Rows;
        double angle = rnd.unit() * 6.283, width = 0.6 + rnd.unit() * 1.6;
        for (int step = 0; step < 300; ++step) {
            angle += (rnd.unit() - 0.5) * 0.25;
            x += cos(angle);
            y += sin(angle) * 0.5;
            for (int oy = -3; oy <= 3; ++oy)
                for (int ox = -3; ox <= 3; ++ox) {
                    const long px = lround(x) + ox, py = lround(y) + oy;
                    if (px < 0 || py < 0 || px >= long(kB16Width) || py >= long(kB16Rows)) continue;
                    // Doubling the vertical offset makes the pen half as tall as it is wide;
                    // coverage is 1 within width and falls to 0 one unit beyond, and where strokes
                    // overlap the larger value is kept.
                    const double d = hypot(px - x, (py - y) * 2) - width;
                    const double a = d < 0 ? 1 : d < 1 ? 1 - d : 0;
                    double &v = ink[size_t(py) * kB16Width + size_t(px)];
                    v = v > a ? v : a;
                }
        }
    }
    std::vector<uint8_t> b(kB16SourceSize);
    for (size_t y = 0; y < kB16Rows; ++y)
        for (size_t x = 0; x < kB16Width; ++x) {
            const double grain = 0.03 * (rnd.unit() - 0.5);
            const double paper = 0.93 + grain, a = ink[y * kB16Width + x];
            // Full ink gives 0.12 and bare paper 0.93 ± 0.015, and green and blue are then scaled
            // by 0.98 and 0.92.
            const double v = paper * (1 - a) + 0.12 * a;
            put(b, x, y, v, v * 0.98, v * 0.92);
        }
    return b;
}

} // namespace

// Built once on the first call; each entry holds a generator, so every call to make builds its
// picture anew.
const std::vector<SamplePicture> &sample_pictures() {
    static const std::vector<SamplePicture> pictures = {
        {"photo", photo},         {"art", art},           {"gradient", gradient}, {"random", random_words},
        {"horizontal", horizontal}, {"vertical", vertical}, {"radial", radial},     {"ordered", ordered},
        {"diffused", diffused},   {"text", text},         {"pixelart", pixelart}, {"lineart", lineart}};
    return pictures;
}

} // namespace bench
