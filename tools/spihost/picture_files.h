// Picture files, read and written: a decoded picture (the plug-in's bitmap blocks) as a
// PNG or BMP file, and PNG and BMP files read back into pixels for encoding.
//
// Reading takes files from anywhere, so it trusts nothing in them: every PNG chunk's CRC
// and the image data's own checksum are checked, the picture's size is checked against
// what B16 can hold before anything is decompressed, decompression stops at the bytes
// that size needs, and each refusal says what is wrong in words about the file.
#ifndef TOOLS_SPIHOST_PICTURE_FILES_H
#define TOOLS_SPIHOST_PICTURE_FILES_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace spihost {

enum class ImageFormat { png, bmp };

struct Bitmap {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb; // top line first, red-green-blue
};

// Reads the header block and pixel block of a 24-bit bottom-up bitmap. False when the
// header does not describe one that the pixel block holds.
bool bitmap_from_blocks(const std::vector<uint8_t> &header, const std::vector<uint8_t> &pixels, Bitmap *out);

// The encoded file. Empty on failure.
std::vector<uint8_t> encode_image(const Bitmap &bitmap, ImageFormat format, unsigned threads = 1);

// The largest picture file read: far more than any 640 x 448 picture needs, even with
// large colour profiles and notes, and a bound on the memory a hostile file can take.
constexpr uint64_t kLargestPictureFile = 64u << 20;

// Reads a PNG or BMP picture of a size B16 is encoded from (640 x 224, the preview, or
// 640 x 448, the full picture) into 8-bit red-green-blue pixels:
//   PNG: every colour type and bit depth, interlaced or not; 16-bit channels are rounded
//        to 8 bits, grey becomes three equal channels, palettes are looked up. Pixels
//        that are not fully opaque (alpha, or a tRNS chunk) are refused, counted: B16
//        has no transparency, and blending them onto some background would invent
//        colours the picture does not have.
//   BMP: uncompressed 24-bit and 32-bit (with or without colour masks), either row order;
//        the fourth byte of a 32-bit pixel is alpha only where the header says so and
//        some pixel uses it.
// False with the cause ("is 30000 x 30000; a B16 picture is encoded from ...", "is a
// damaged PNG picture: ...") to be shown after the file's name.
bool read_picture_file(const std::string &path, Bitmap *out, std::string *cause);
bool read_picture(const uint8_t *file, size_t size, Bitmap *out, std::string *cause);

// The two PNG decoders behind read_picture: libpng where the tree has it (natively), and
// the writer's own zlib with this file's unfiltering where it does not (the Windows
// tree). Both sit behind the same checks of the file's structure, so they differ only in
// decompressing and unfiltering; the tests hold them to each other.
enum class PngDecoder { preferred, zlib };
bool read_png(const uint8_t *file, size_t size, PngDecoder decoder, Bitmap *out, std::string *cause);
bool png_decoder_has_libpng();

} // namespace spihost

#endif
