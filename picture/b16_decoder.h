// Turning a B16 picture's bytes into a bitmap's bytes, in place inside the pixel block.
// Nothing here talks to the host: the picture exports obtain the blocks, put the source
// at the front of the pixel block, run these steps in order and report progress between
// them.
//
//   1. The source (kB16SourceSize bytes) lies at the front of a zero-filled pixel block of
//      b16_pixel_block_size(mode) bytes.
//   2. b16_place_rows: every source row converted through the level table into its final
//      bitmap row, bottom-up, blue-green-red. Full mode fills the even rows only.
//   3. b16_interpolate_rows (full mode only): every odd row the mean of its neighbours,
//      the top line a copy of the one below it.
//   4. b16_fill_header: the 44-byte bitmap header block.
//
// Full mode shows 448 lines (the first source line twice at the top, an interpolated line
// between each pair of source lines); preview mode shows the 224 source lines. The pixel
// block ends in one spare row beyond the bitmap's rows: zero after a full decode, a copy
// of bitmap row 112 (source row 111) after a preview.
#ifndef PICTURE_B16_DECODER_H
#define PICTURE_B16_DECODER_H

#include <stddef.h>
#include <stdint.h>

#include "picture/b16_format.h"

enum class B16Mode {
    full,    // 640 x 448, GetPicture
    preview, // 640 x 224, GetPreview
};

// kFullPixelSize or kPreviewPixelSize.
size_t b16_pixel_block_size(B16Mode mode);

// Step 2. `pixels` is a block of b16_pixel_block_size(mode) bytes with the source at its
// front; the rest of the block is zero.
void b16_place_rows(uint8_t *pixels, B16Mode mode);

// Step 3, full mode: the odd rows and the top line. The spare row stays zero.
void b16_interpolate_rows(uint8_t *pixels);

// Step 4: fills all kBitmapHeaderSize bytes of the header block.
void b16_fill_header(uint8_t *header, B16Mode mode);

#endif
