/*
 * Converts 24-bit BMP data into a top-down RGB Bitmap and encodes a Bitmap as PNG or BMP.
 * bitmap_from_blocks takes a BMP information header and its pixel block as separate buffers. It
 * turns the bottom-up blue-green-red rows into top-down red-green-blue triples. encode_image
 * reverses this for BMP and writes both headers itself. For PNG it hands the pixels to encode_png
 * with a filter chosen from the picture's size.
 */
#include "tools/spihost/image_file.h"

#include "picture/b16_format.h"
#include "tools/spihost/png_writer.h"

namespace spihost {

namespace {

uint32_t get_le32(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void put_le(std::vector<uint8_t> &out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The filter that suits the picture: a full picture's odd rows are the averages of their
// neighbours, so every row is best told against the row above; other pictures (previews)
// get the filter chosen row by row.
PngFilter filter_for(const Bitmap &bitmap) {
    const bool full = bitmap.width == static_cast<int>(kB16Width) && bitmap.height == static_cast<int>(2 * kB16Rows);
    return full ? PngFilter::up : PngFilter::per_row;
}

} // namespace

bool bitmap_from_blocks(const std::vector<uint8_t> &header, const std::vector<uint8_t> &pixels, Bitmap *out) {
    // The first field is the header's own size; anything under 40 is refused, and a larger header
    // is read only through its first 40 bytes.
    if (header.size() < 40 || get_le32(header.data()) < 40) return false;
    const int32_t width = static_cast<int32_t>(get_le32(header.data() + 4));
    const int32_t height = static_cast<int32_t>(get_le32(header.data() + 8));
    // Bits per pixel sit at offset 14, after the 16-bit plane count; only 24 is accepted.
    const unsigned bits = header[14] | (header[15] << 8);
    // A negative height (a top-down BMP) is refused too, since the copy below reads rows
    // bottom-up.
    if (width <= 0 || width > 65535 || height <= 0 || height > 65535 || bits != 24) return false;
    // Rows are padded to a multiple of 4 bytes: width 5 gives 15 bytes, rounded up to a stride of
    // 16.
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t(3);
    if (pixels.size() < stride * static_cast<size_t>(height)) return false;

    out->width = width;
    out->height = height;
    out->rgb.resize(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        // Output row y comes from stored row height-1-y; with height 3, row 0 is read from the
        // last stored row.
        const uint8_t *row = pixels.data() + static_cast<size_t>(height - 1 - y) * stride;
        uint8_t *dst = out->rgb.data() + static_cast<size_t>(y) * width * 3;
        for (int x = 0; x < width; ++x) {
            dst[3 * x + 0] = row[3 * x + 2];
            dst[3 * x + 1] = row[3 * x + 1];
            dst[3 * x + 2] = row[3 * x + 0];
        }
    }
    return true;
}

std::vector<uint8_t> encode_image(const Bitmap &bitmap, ImageFormat format) {
    std::vector<uint8_t> out;
    if (format == ImageFormat::png) {
        // An empty result means no PNG: a zero size, or fewer pixel bytes than width*height*3.
        if (bitmap.width <= 0 || bitmap.height <= 0 ||
            bitmap.rgb.size() < static_cast<size_t>(bitmap.width) * static_cast<size_t>(bitmap.height) * 3)
            return out;
        const size_t row = static_cast<size_t>(bitmap.width) * 3;
        return encode_png(bitmap.rgb.data(), static_cast<size_t>(bitmap.width), static_cast<size_t>(bitmap.height), row,
                          filter_for(bitmap));
    }
    // BMP: file header, information header, bottom-up blue-green-red rows padded to 4.
    const uint32_t stride = (static_cast<uint32_t>(bitmap.width) * 3 + 3) & ~3u;
    const uint32_t image = stride * static_cast<uint32_t>(bitmap.height);
    out.reserve(54 + image);
    out.push_back('B');
    out.push_back('M');
    // File size is 54 header bytes (a 14-byte file header plus the 40-byte information header)
    // plus the padded image; width 5, height 2 gives stride 16, image 32, size 86.
    put_le(out, 54 + image, 4);
    put_le(out, 0, 4);
    // The pixels start right after the two headers, at byte 54.
    put_le(out, 54, 4);
    put_le(out, 40, 4);
    put_le(out, static_cast<uint32_t>(bitmap.width), 4);
    put_le(out, static_cast<uint32_t>(bitmap.height), 4);
    // One plane and 24 bits per pixel, followed by compression 0 (none).
    put_le(out, 1, 2);
    put_le(out, 24, 2);
    put_le(out, 0, 4);
    put_le(out, image, 4);
    put_le(out, 2835, 4); // 72 dots per inch
    put_le(out, 2835, 4);
    // Zero palette colours used and important, as a 24-bit picture has no palette.
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    for (int y = bitmap.height - 1; y >= 0; --y) {
        const uint8_t *src = bitmap.rgb.data() + static_cast<size_t>(y) * bitmap.width * 3;
        for (int x = 0; x < bitmap.width; ++x) {
            out.push_back(src[3 * x + 2]);
            out.push_back(src[3 * x + 1]);
            out.push_back(src[3 * x + 0]);
        }
        // Zero bytes fill each row from width*3 up to the stride.
        for (uint32_t pad = static_cast<uint32_t>(bitmap.width) * 3; pad < stride; ++pad) out.push_back(0);
    }
    return out;
}

} // namespace spihost
