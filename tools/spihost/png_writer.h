// A small PNG writer for 8-bit red-green-blue pictures: one IHDR, one IDAT and an IEND
// chunk, the rows filtered as the caller chooses and compressed by the packaged deflate
// library the tree links (libdeflate natively, zlib in the Windows build).
#ifndef TOOLS_SPIHOST_PNG_WRITER_H
#define TOOLS_SPIHOST_PNG_WRITER_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace spihost {

// How each row is filtered before compression.
enum class PngFilter {
    none,    // rows as they stand
    up,      // every row against the row above: best where rows repeat or interpolate
    paeth,   // every row with the Paeth predictor
    per_row, // each row with whichever of None and Up leaves the smaller residues
};

// The PNG file of `height` rows of `width` pixels, three bytes each (red, green, blue),
// top row first, `stride` bytes from one row to the next; a palette picture when it has
// at most 256 colours (its indices filtered with `filter` only when that is `up`, else
// left as they stand). Empty when the sizes are not those of a PNG (zero, or more than
// 2^31 - 1) or memory runs out.
std::vector<uint8_t> encode_png(const uint8_t *rgb, size_t width, size_t height, size_t stride, PngFilter filter);

} // namespace spihost

#endif
