#include "picture/b16_encoder.h"

#include <string.h>

#include "frame/byte_order.h"

unsigned b16_nearest_level(uint8_t value) {
    unsigned level = 0;
    while (level + 1 < 32 && kLevelTable[level + 1] <= value) ++level;
    // `value` lies between levels `level` and `level + 1`; take the nearer.
    if (level + 1 < 32 && kLevelTable[level + 1] - value <= value - kLevelTable[level]) ++level;
    return level;
}

namespace {

// Nearest level of an intensity that may have left 0-255 through spread error.
unsigned nearest_of(int value) {
    return b16_nearest_level(static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value));
}

// Spreads the error of each channel: 7/16 right, 3/16 below left, 5/16 below, 1/16
// below right. The rows hold sixteen times the error, one pixel of margin at each side.
void encode_dithered(const uint8_t *rgb, size_t stride, uint8_t *out) {
    constexpr size_t kCells = (kB16Width + 2) * 3;
    int rows[2][kCells] = {};
    int *current = rows[0], *next = rows[1];
    for (size_t y = 0; y < kB16Rows; ++y) {
        const uint8_t *src = rgb + y * stride;
        for (size_t x = 0; x < kB16Width; ++x) {
            unsigned level[3];
            for (size_t c = 0; c < 3; ++c) {
                const size_t at = (x + 1) * 3 + c;
                const int wanted = src[x * 3 + c] + (current[at] >= 0 ? (current[at] + 8) / 16 : -((8 - current[at]) / 16));
                level[c] = nearest_of(wanted);
                const int error = wanted - kLevelTable[level[c]];
                current[at + 3] += error * 7;
                next[at - 3] += error * 3;
                next[at] += error * 5;
                next[at + 3] += error;
            }
            write_be16(out + (y * kB16Width + x) * 2, b16_word(level[2], level[1], level[0]));
        }
        int *done = current;
        current = next;
        next = done;
        memset(next, 0, sizeof rows[0]);
    }
}

} // namespace

void b16_encode(const uint8_t *rgb, size_t stride, bool dither, uint8_t *out) {
    if (dither) {
        encode_dithered(rgb, stride, out);
        return;
    }
    for (size_t y = 0; y < kB16Rows; ++y) {
        const uint8_t *src = rgb + y * stride;
        for (size_t x = 0; x < kB16Width; ++x) {
            const uint8_t *p = src + x * 3;
            write_be16(out + (y * kB16Width + x) * 2,
                       b16_word(b16_nearest_level(p[2]), b16_nearest_level(p[1]), b16_nearest_level(p[0])));
        }
    }
}
