// spihost's picture reader on any bytes: PNG and BMP files as encode reads them. Every
// answer must be whole (a picture of a size B16 is encoded from, every pixel filled) or
// a refusal with a cause; and where the tree reads PNG with libpng, the second decoder
// (zlib and spihost's own unfiltering, the Windows tree's) must give the same answer.

#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tools/spihost/picture_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    spihost::Bitmap bitmap;
    std::string cause;
    const bool ok = spihost::read_picture(data, size, &bitmap, &cause);
    if (ok) {
        if (bitmap.width != 640 || (bitmap.height != 224 && bitmap.height != 448))
            fuzz::fail("a picture of a size encode does not take was read");
        if (bitmap.rgb.size() != static_cast<size_t>(bitmap.width) * bitmap.height * 3)
            fuzz::fail("the pixels do not fill the picture");
    } else if (cause.empty() || cause.find("()") != std::string::npos) {
        fuzz::fail("a refusal without a cause: '" + cause + "'");
    }
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (spihost::png_decoder_has_libpng() && size >= 8 && std::memcmp(data, kSignature, 8) == 0) {
        spihost::Bitmap other;
        std::string other_cause;
        const bool other_ok = spihost::read_png(data, size, spihost::PngDecoder::zlib, &other, &other_cause);
        if (other_ok != ok || other_cause != cause || other.rgb != bitmap.rgb)
            fuzz::fail("libpng and the zlib decoder disagree: '" + cause + "' against '" + other_cause + "'");
    }
    return 0;
}
