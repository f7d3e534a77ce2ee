// The exports of marusk, the B16 picture plug-in: everything that talks to the host
// (argument checks, memory blocks, reading the source, progress, handing the blocks over)
// around the decoder's steps, which only turn bytes into bytes.

#include <string.h>

#include "frame/ascii.h"
#include "frame/file_io.h"
#include "frame/holders.h"
#include "frame/plugin_contract.h"
#include "picture/b16_decoder.h"

namespace {

// How many bytes IsSupported asks of a file handle.
constexpr DWORD kProbeSize = 2048;

// Equal without regard to the case of the ASCII letters, whatever the locale.
bool equals_ignoring_ascii_case(const char *a, const char *b) {
    for (;; ++a, ++b) {
        if (ascii_lower(static_cast<unsigned char>(*a)) != ascii_lower(static_cast<unsigned char>(*b))) return false;
        if (!*a) return true;
    }
}

// The text from the last dot to the end, or the whole path if it has no dot after its
// first character, must be ".B16".
bool has_b16_extension(const char *path) {
    if (!path || !*path) return false;
    size_t p = strlen(path) - 1;
    while (p > 0 && path[p] != '.') --p;
    return equals_ignoring_ascii_case(path + p, ".B16");
}

// GetPicture and GetPreview. On SPI_OK both blocks are unlocked and stored in the host's
// variables; on any other result nothing is stored and nothing stays allocated.
spi_result decode_picture(const char *source, spi_offset offset, spi_flags flag, HLOCAL *header_out,
                          HLOCAL *pixels_out, spi_progress progress, spi_user user_value, B16Mode mode) {
    if (!header_out || !pixels_out) return SPI_NOT_SUPPORTED;
    const bool in_memory = (flag & SPI_FLAG_MEMORY_INPUT) != 0;

    // The size checked is the whole file's, whatever the offset.
    if (in_memory) {
        if (!source || offset != static_cast<spi_offset>(kB16SourceSize)) return SPI_NOT_SUPPORTED;
    } else {
        const FileFacts facts = file_facts(source);
        if (!facts.found) return SPI_OPEN_FAILED;
        if (facts.size_high != 0 || facts.size_low != kB16SourceSize) return SPI_NOT_SUPPORTED;
    }

    // Declared in this order, the header block is released before the pixel block.
    LockedBlock pixel_block, header_block;
    spi_result result = pixel_block.allocate(LMEM_MOVEABLE, b16_pixel_block_size(mode));
    if (result != SPI_OK) return result;
    result = header_block.allocate(LMEM_MOVEABLE, kBitmapHeaderSize);
    if (result != SPI_OK) return result;
    uint8_t *pixels = static_cast<uint8_t *>(pixel_block.data);

    // The source goes straight into the front of the pixel block; bytes a file does not
    // deliver stay zero.
    if (in_memory) {
        memcpy(pixels, source, kB16SourceSize);
    } else {
        StreamHolder file(open_for_read(source));
        if (!file) return SPI_OPEN_FAILED;
        read_or_zero(file.file, seek_to(file.file, file_position(offset)), pixels, kB16SourceSize);
    }

    // Progress: (0, 1) and (1, 1) for a full picture, (0, 0) for a preview.
    const bool full = mode == B16Mode::full;
    b16_place_rows(pixels, mode);
    if (report_progress(progress, 0, full ? 1 : 0, user_value)) return SPI_CANCELLED;
    if (full) {
        if (report_progress(progress, 1, 1, user_value)) return SPI_CANCELLED;
        b16_interpolate_rows(pixels);
    }
    b16_fill_header(static_cast<uint8_t *>(header_block.data), mode);

    *pixels_out = pixel_block.hand_over();
    *header_out = header_block.hand_over();
    return SPI_OK;
}

} // namespace

extern "C" {

SPI_EXPORT int32_t SPI_CALL GetPluginInfo(int32_t index, char *buffer, int32_t buffer_size) {
    return copy_plugin_info(kMaruskInfo, index, buffer, buffer_size);
}

SPI_EXPORT int32_t SPI_CALL IsSupported(const char *path, spi_source source) {
    // A handle must yield at least one byte; the bytes themselves are not examined, and
    // reading moves the handle's position whatever the answer.
    DWORD count = kProbeSize;
    if (source <= 0xFFFF) {
        uint8_t probe[kProbeSize];
        if (!ReadFile(reinterpret_cast<HANDLE>(source), probe, kProbeSize, &count, nullptr)) return 0;
    }
    if (count == 0) return 0;
    return has_b16_extension(path) ? 1 : 0;
}

SPI_EXPORT spi_result SPI_CALL GetPictureInfo(const char *source, spi_offset offset, spi_flags flag,
                                              spi_picture_info *info_out) {
    // The same record for every picture: the full 640 x 448 bitmap of GetPicture.
    (void)source;
    (void)offset;
    (void)flag;
    if (!info_out) return SPI_NOT_SUPPORTED;
    info_out->left = 0;
    info_out->top = 0;
    info_out->width = static_cast<int32_t>(kB16Width);
    info_out->height = static_cast<int32_t>(2 * kB16Rows);
    info_out->x_density = 1;
    info_out->y_density = 1;
    info_out->colour_depth = 24;
    info_out->text = nullptr;
    return SPI_OK;
}

SPI_EXPORT spi_result SPI_CALL GetPicture(const char *source, spi_offset offset, spi_flags flag, HLOCAL *header_out,
                                          HLOCAL *pixels_out, spi_progress progress, spi_user user_value) {
    return decode_picture(source, offset, flag, header_out, pixels_out, progress, user_value, B16Mode::full);
}

SPI_EXPORT spi_result SPI_CALL GetPreview(const char *source, spi_offset offset, spi_flags flag, HLOCAL *header_out,
                                          HLOCAL *pixels_out, spi_progress progress, spi_user user_value) {
    return decode_picture(source, offset, flag, header_out, pixels_out, progress, user_value, B16Mode::preview);
}

} // extern "C"
