#include "picture/b16_decoder.h"

#include <string.h>

#include "frame/byte_order.h"
#include "picture/b16_kernels.h"

namespace {

uint8_t *row_at(uint8_t *pixels, size_t row) {
    return pixels + row * kBitmapRow;
}

// Full mode, first stage: every source row converted straight into its final even row.
// Source row s (at 1,280 s) becomes bitmap row 446 - 2s (at 1,920 (446 - 2s)), which
// overlaps at most source rows 669 - 3s and 670 - 3s, never s itself. Those lie farther
// from s = 167.25 than s does, so converting rows in order of falling distance from
// 167.25 (|4s - 669| is never zero and never tied) reads every row before anything is
// written over it.
void place_full_rows(uint8_t *pixels, const B16Kernels &k) {
    int low = 0;
    int high = static_cast<int>(kB16Rows) - 1;
    while (low <= high) {
        const int s = (669 - 4 * low > 4 * high - 669) ? low++ : high--;
        k.convert_row(pixels + static_cast<size_t>(s) * kB16SourceRow, row_at(pixels, 446 - 2 * static_cast<size_t>(s)));
    }
}

// Full mode, second stage: each odd row the mean of its neighbours, rounded down, and
// the top line a copy of the line below it. The spare row stays zero.
void interpolate_full_rows(uint8_t *pixels, const B16Kernels &k) {
    for (size_t f = 1; f <= 445; f += 2) k.average_rows(row_at(pixels, f - 1), row_at(pixels, f + 1), row_at(pixels, f), kBitmapRow);
    memcpy(row_at(pixels, 447), row_at(pixels, 446), kBitmapRow);
}

// Preview mode: every source row converted straight into its final row, 223 - s. That
// row overlaps at most the source rows around 334.5 - 1.5s, which lie farther from
// s = 133.8 than s does, except for rows 133 to 135, which wait for each other (and 134
// for itself). So rows are converted in order of falling distance from 133.8 (by
// |5s - 669|, never zero and never tied), and those three last, through the spare row.
// The spare row ends holding source row 111 (bitmap row 112), the last row a flip by
// exchanges through it would leave there.
void place_preview_rows(uint8_t *pixels, const B16Kernels &k) {
    auto source = [pixels](size_t s) { return pixels + s * kB16SourceRow; };
    auto target = [pixels](size_t s) { return row_at(pixels, kB16Rows - 1 - s); };
    uint8_t *spare = row_at(pixels, kB16Rows);

    int low = 0;
    int high = static_cast<int>(kB16Rows) - 1;
    while (low <= high) {
        const int s = (669 - 5 * low > 5 * high - 669) ? low++ : high--;
        if (s >= 133 && s <= 135) continue;
        k.convert_row(source(static_cast<size_t>(s)), target(static_cast<size_t>(s)));
    }
    memcpy(spare, source(133), kB16SourceRow); // row 135's target covers it
    k.convert_row(source(135), target(135));
    k.convert_row(spare, target(133));
    memcpy(spare, source(134), kB16SourceRow); // row 134's target covers its own source
    k.convert_row(spare, target(134));
    memcpy(spare, row_at(pixels, 112), kBitmapRow);
}

} // namespace

size_t b16_pixel_block_size(B16Mode mode) {
    return mode == B16Mode::full ? kFullPixelSize : kPreviewPixelSize;
}

void b16_place_rows(uint8_t *pixels, B16Mode mode) {
    const B16Kernels &kernels = b16_best_kernels();
    if (mode == B16Mode::full) {
        place_full_rows(pixels, kernels);
    } else {
        place_preview_rows(pixels, kernels);
    }
}

void b16_interpolate_rows(uint8_t *pixels) {
    interpolate_full_rows(pixels, b16_best_kernels());
}

void b16_fill_header(uint8_t *h, B16Mode mode) {
    const bool full = mode == B16Mode::full;
    write_le32(h + 0, 40);                                             // biSize
    write_le32(h + 4, kB16Width);                                      // biWidth
    write_le32(h + 8, full ? 2 * kB16Rows : kB16Rows);                 // biHeight
    write_le16(h + 12, 1);                                             // biPlanes
    write_le16(h + 14, 24);                                            // biBitCount
    write_le32(h + 16, 0);                                             // biCompression: none
    write_le32(h + 20, static_cast<uint32_t>(b16_pixel_block_size(mode))); // biSizeImage, spare row included
    write_le32(h + 24, full ? 1 : 2);                                  // biXPelsPerMeter
    write_le32(h + 28, 1);                                             // biYPelsPerMeter
    write_le32(h + 32, 1u << 24);                                      // biClrUsed
    write_le32(h + 36, 0);                                             // biClrImportant
    h[40] = 255;                                                     // one colour entry: white
    h[41] = 255;
    h[42] = 255;
    h[43] = 0;
}
