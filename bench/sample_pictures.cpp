#include "bench/sample_pictures.h"

#include <math.h>

#include "picture/b16_format.h"

namespace bench {

namespace {

struct Random {
    uint32_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    double unit() { return (next() >> 8) * (1.0 / 16777216.0); }
};

unsigned level(double v) {
    const long l = lround(v * 31.0);
    return static_cast<unsigned>(l < 0 ? 0 : l > 31 ? 31 : l);
}

// Stores a pixel, big-endian, from three intensities in [0, 1].
void put(std::vector<uint8_t> &b, size_t x, size_t y, double r, double g, double bl) {
    const uint16_t w = b16_word(level(bl), level(g), level(r));
    b[(y * kB16Width + x) * 2] = static_cast<uint8_t>(w >> 8);
    b[(y * kB16Width + x) * 2 + 1] = static_cast<uint8_t>(w);
}

// Smooth value noise: a lattice of random values, interpolated with a smooth step.
struct ValueNoise {
    size_t cell;
    size_t columns;
    std::vector<double> lattice;
    ValueNoise(Random &rnd, size_t cell_size) : cell(cell_size), columns(kB16Width / cell_size + 2) {
        lattice.resize(columns * (kB16Rows / cell_size + 2));
        for (double &v : lattice) v = rnd.unit();
    }
    double at(size_t x, size_t y) const {
        const size_t cx = x / cell, cy = y / cell;
        double fx = double(x % cell) / cell, fy = double(y % cell) / cell;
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
    const ValueNoise shape_r(rnd, 96), shape_g(rnd, 80), shape_b(rnd, 112), light(rnd, 40), texture(rnd, 6);
    for (size_t y = 0; y < kB16Rows; ++y)
        for (size_t x = 0; x < kB16Width; ++x) {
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
    for (int shape = 0; shape < 40; ++shape) {
        const double cx = rnd.unit() * kB16Width, cy = rnd.unit() * kB16Rows;
        const double rx = 10 + rnd.unit() * 80, ry = 8 + rnd.unit() * 50;
        const uint32_t colour = rnd.next() & 0xFFFFFFu;
        const bool ellipse = rnd.next() & 1;
        for (size_t y = 0; y < kB16Rows; ++y)
            for (size_t x = 0; x < kB16Width; ++x) {
                const double dx = (x - cx) / rx, dy = (y - cy) / ry;
                const double d = ellipse ? dx * dx + dy * dy : fmax(fabs(dx), fabs(dy));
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

} // namespace

const std::vector<SamplePicture> &sample_pictures() {
    static const std::vector<SamplePicture> pictures = {
        {"photo", photo}, {"art", art}, {"gradient", gradient}, {"random", random_words}};
    return pictures;
}

} // namespace bench
