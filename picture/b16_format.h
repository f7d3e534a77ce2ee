// The B16 picture format and the bitmap it decodes to: sizes, the pixel word and the level
// table. Shared by the decoder, its row kernels and the tools that write B16 pictures.
//
// A B16 picture is 640 x 224 pixels, no header, each pixel a big-endian 16-bit word (bit
// 15 ignored, bits 14-10 blue, 9-5 green, 4-0 red), rows top to bottom.
#ifndef PICTURE_B16_FORMAT_H
#define PICTURE_B16_FORMAT_H

#include <stddef.h>
#include <stdint.h>

constexpr size_t kB16Width = 640;
constexpr size_t kB16Rows = 224;
constexpr size_t kB16SourceRow = kB16Width * 2;                 // 1,280
constexpr size_t kB16SourceSize = kB16SourceRow * kB16Rows;     // 286,720
constexpr size_t kBitmapRow = kB16Width * 3;                    // 1,920
constexpr size_t kConvertedSize = kBitmapRow * kB16Rows;        // 430,080
constexpr size_t kFullPixelSize = 2 * kConvertedSize + kBitmapRow;  // 862,080: 448 rows and a spare
constexpr size_t kPreviewPixelSize = kConvertedSize + kBitmapRow;   // 432,000: 224 rows and a spare
constexpr size_t kBitmapHeaderSize = 44;

// A 5-bit level as an 8-bit intensity: 255 * v / 31 rounded to nearest.
constexpr uint8_t kLevelTable[32] = {0,   8,   16,  25,  33,  41,  49,  58,  66,  74,  82,
                                     90,  99,  107, 115, 123, 132, 140, 148, 156, 165, 173,
                                     181, 189, 197, 206, 214, 222, 230, 239, 247, 255};

// The pixel word's three 5-bit levels, from its two stored bytes (high byte first).
inline unsigned b16_blue(uint8_t hi, uint8_t lo) {
    (void)lo;
    return (hi >> 2) & 31u;
}
inline unsigned b16_green(uint8_t hi, uint8_t lo) {
    return ((hi & 3u) << 3) | (lo >> 5);
}
inline unsigned b16_red(uint8_t hi, uint8_t lo) {
    (void)hi;
    return lo & 31u;
}
// The word for three 5-bit levels, bit 15 clear.
inline uint16_t b16_word(unsigned blue, unsigned green, unsigned red) {
    return static_cast<uint16_t>(((blue & 31u) << 10) | ((green & 31u) << 5) | (red & 31u));
}

#endif
