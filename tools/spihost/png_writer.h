// A small PNG writer for 8-bit red-green-blue pictures: one IHDR, one IDAT and an IEND
// chunk (and PLTE for a palette), the rows filtered as the picture suits or the caller
// chooses, and compressed by the packaged deflate library the tree links (libdeflate
// natively, zlib in the Windows build), or by the writer's own encoder for sparse
// pictures (sparse_deflate.h).
#ifndef TOOLS_SPIHOST_PNG_WRITER_H
#define TOOLS_SPIHOST_PNG_WRITER_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace spihost {

// How the rows are filtered before compression: one of PNG's five filters on every row,
// the filter of least residue chosen row by row (adaptive), or, by default, whichever of
// these the picture itself compresses best with.
enum class PngFilter {
    none,     // rows as they stand: best for noise and for few values (dithering, grain)
    sub,      // against the pixel to the left: horizontal ramps
    up,       // against the row above: rows that repeat or are interpolated
    average,  // against the mean of left and above
    paeth,    // PNG's Paeth predictor
    adaptive, // each row with the filter whose residues are smallest (as signed bytes)
    chosen,   // tried on a sample of the rows: the one that compresses smallest (None
              // for a palette picture where it came close: its repeats lie further apart
              // than the sample reaches)
};

// The PNG file of `height` rows of `width` pixels, three bytes each (red, green, blue),
// top row first, `stride` bytes from one row to the next. A picture of at most 256
// colours is written with a palette (of 1, 2, 4 or 8 bits an index, as few as hold
// them), and its indices are filtered the same way. Empty when the sizes are not those
// of a PNG (zero, or more than 2^31 - 1) or memory runs out.
std::vector<uint8_t> encode_png(const uint8_t *rgb, size_t width, size_t height, size_t stride,
                                PngFilter filter = PngFilter::chosen, unsigned threads = 1);

} // namespace spihost

#endif
