// B16 pictures: 640 x 224 pixels, no header, each pixel a big-endian 16-bit word
// (bit 15 ignored, bits 14-10 blue, 9-5 green, 4-0 red), rows top to bottom.
//
// Decoding gives the host two blocks: a 44-byte bitmap header (a BITMAPINFOHEADER and one
// RGBQUAD) and a pixel block holding a 24-bit bottom-up bitmap, blue-green-red, 1,920
// bytes a row, followed by one spare row. Full mode shows 448 lines (the first source line
// twice at the top, an interpolated line between each pair of source lines); preview mode
// shows the 224 source lines.
#ifndef PICTURE_B16_DECODER_H
#define PICTURE_B16_DECODER_H

#include <stddef.h>
#include <stdint.h>

#include "frame/spi_abi.h"
#include "picture/b16_format.h"

// Decodes a B16 picture given as a path and file offset, or (flag bit 0) as a pointer
// and size. `full` is non-zero for the 640 x 448 picture, 0 for the 640 x 224 preview.
// On SPI_OK both blocks are unlocked and stored in the host's variables; on any other
// result nothing is stored and nothing stays allocated.
spi_result b16_decode(const char *source, spi_offset offset, spi_flags flag, HLOCAL *header_out, HLOCAL *pixels_out,
                      spi_progress progress, spi_user user_value, int full);

#endif
