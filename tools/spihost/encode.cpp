// spihost encode: a PNG or BMP picture back to B16, as the preview (640 x 224) or the
// full picture (640 x 448) shows it.

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "frame/byte_order.h"
#include "picture/b16_encoder.h"
#include "picture/b16_format.h"
#include "stb_image.h"
#include "tools/spihost/commands.h"
#include "tools/spihost/files.h"

namespace fs = std::filesystem;

namespace spihost {

namespace {

const char kEncodeHelp[] =
    "usage: spihost encode PICTURE [-o OUT.b16] [--dither]\n"
    "\n"
    "Encodes a PNG or BMP picture (24-bit BMP, either row order) as a B16 picture.\n"
    "The picture is taken as a viewer shows it, top line first:\n"
    "  640 x 224   the preview: line y is picture row y\n"
    "  640 x 448   the full picture: lines 1, 3, ..., 447 are the picture's rows; the\n"
    "              other lines are made up when decoding, and a note says so when they\n"
    "              are not what decoding would give\n"
    "Each 8-bit channel goes to the nearest of B16's 32 levels, so a picture that was\n"
    "decoded from B16 encodes to the same bytes; bit 15 is written as zero.\n"
    "\n"
    "  -o OUT.b16 the output file, ending in .b16 (default: the picture's name with\n"
    "             .b16, beside it, spelled as a file of that name there is: PATTERN.png\n"
    "             replaces PATTERN.B16 that extract wrote)\n"
    "  --dither   spread each channel's rounding error to the next pixels (for pictures\n"
    "             made elsewhere, with more colours than B16 holds)\n";

constexpr uint64_t kLargestPicture = 64u << 20;

// A picture as read: red-green-blue rows, top line first.
struct Rgb {
    size_t width = 0;
    size_t height = 0;
    std::vector<uint8_t> pixels;
};

bool size_is_usable(size_t width, size_t height, std::string *error) {
    if (width == kB16Width && (height == kB16Rows || height == 2 * kB16Rows)) return true;
    *error = "is " + std::to_string(width) + " x " + std::to_string(height) +
             "; a B16 picture is encoded from 640 x 224 (the preview) or 640 x 448 (the full picture)";
    return false;
}

bool read_png(const std::vector<uint8_t> &file, Rgb *out, std::string *error) {
    const int length = static_cast<int>(file.size());
    int width = 0, height = 0, channels = 0;
    if (!stbi_info_from_memory(file.data(), length, &width, &height, &channels)) {
        *error = std::string("is not a PNG picture that can be read (") + stbi_failure_reason() + ")";
        return false;
    }
    if (stbi_is_16_bit_from_memory(file.data(), length)) {
        *error = "has 16 bits per channel; B16 is encoded from 8-bit channels";
        return false;
    }
    if (!size_is_usable(static_cast<size_t>(width), static_cast<size_t>(height), error)) return false;
    const bool alpha = channels == 2 || channels == 4;
    unsigned char *p = stbi_load_from_memory(file.data(), length, &width, &height, &channels, alpha ? 4 : 3);
    if (!p) {
        *error = std::string("is not a PNG picture that can be read (") + stbi_failure_reason() + ")";
        return false;
    }
    out->width = static_cast<size_t>(width);
    out->height = static_cast<size_t>(height);
    const size_t count = out->width * out->height;
    out->pixels.resize(count * 3);
    size_t transparent = 0;
    for (size_t i = 0; i < count; ++i) {
        const unsigned char *src = p + i * (alpha ? 4 : 3);
        memcpy(&out->pixels[i * 3], src, 3);
        if (alpha && src[3] != 255) ++transparent;
    }
    stbi_image_free(p);
    if (transparent) {
        *error = "has " + with_commas(transparent) + " pixels that are not fully opaque; B16 has no transparency";
        return false;
    }
    return true;
}

bool read_bmp(const std::vector<uint8_t> &file, Rgb *out, std::string *error) {
    if (file.size() < 54 || read_le32(&file[14]) < 40) {
        *error = "is not a BMP picture that can be read (its header is cut short or of an old kind)";
        return false;
    }
    const uint32_t pixels_at = read_le32(&file[10]);
    const int32_t width = static_cast<int32_t>(read_le32(&file[18]));
    const int32_t height = static_cast<int32_t>(read_le32(&file[22]));
    const unsigned bits = read_le16(&file[28]);
    const uint32_t compression = read_le32(&file[30]);
    if (bits != 24) {
        *error = "is a " + std::to_string(bits) + "-bit BMP; encode takes 24-bit BMPs (or PNG)";
        return false;
    }
    if (compression != 0) {
        *error = "is a compressed BMP; encode takes uncompressed 24-bit BMPs (or PNG)";
        return false;
    }
    const bool top_down = height < 0;
    const int64_t rows = top_down ? -int64_t(height) : height;
    if (width <= 0 || !size_is_usable(static_cast<size_t>(width), static_cast<size_t>(rows), error)) {
        if (width <= 0) *error = "is a BMP of width " + std::to_string(width);
        return false;
    }
    out->width = static_cast<size_t>(width);
    out->height = static_cast<size_t>(rows);
    const size_t stride = (out->width * 3 + 3) & ~size_t(3);
    if (pixels_at > file.size() || file.size() - pixels_at < stride * out->height) {
        *error = "is a BMP whose pixels are cut short";
        return false;
    }
    out->pixels.resize(out->width * out->height * 3);
    for (size_t y = 0; y < out->height; ++y) {
        const uint8_t *row = &file[pixels_at + stride * (top_down ? y : out->height - 1 - y)];
        uint8_t *dst = &out->pixels[y * out->width * 3];
        for (size_t x = 0; x < out->width; ++x) {
            dst[3 * x + 0] = row[3 * x + 2];
            dst[3 * x + 1] = row[3 * x + 1];
            dst[3 * x + 2] = row[3 * x + 0];
        }
    }
    return true;
}

// The intensity a decoder gives channel `c` (0 red, 1 green, 2 blue) of a B16 pixel.
uint8_t decoded_channel(const uint8_t *word, size_t c) {
    const unsigned level = c == 0 ? b16_red(word[0], word[1]) : c == 1 ? b16_green(word[0], word[1]) : b16_blue(word[0], word[1]);
    return kLevelTable[level];
}

// Lines of a full picture that decoding makes up (line 0 repeats row 0; line 2s is the
// average of rows s - 1 and s) and that differ from what the picture shows.
size_t made_up_lines_that_differ(const Rgb &picture, const std::vector<uint8_t> &b16) {
    const size_t row_bytes = kB16Width * 3;
    size_t differing = 0;
    for (size_t s = 0; s < kB16Rows; ++s) {
        const uint8_t *line = &picture.pixels[2 * s * row_bytes];
        bool same = true;
        for (size_t x = 0; x < kB16Width && same; ++x)
            for (size_t c = 0; c < 3; ++c) {
                const uint8_t below = decoded_channel(&b16[(s * kB16Width + x) * 2], c);
                const uint8_t above = s ? decoded_channel(&b16[((s - 1) * kB16Width + x) * 2], c) : below;
                if (line[x * 3 + c] != static_cast<uint8_t>((above + below) >> 1)) {
                    same = false;
                    break;
                }
            }
        differing += !same;
    }
    return differing;
}

// Pixels of the encoded rows whose colour B16 cannot hold exactly.
size_t rounded_pixels(const uint8_t *rgb, size_t stride) {
    size_t count = 0;
    for (size_t y = 0; y < kB16Rows; ++y)
        for (size_t x = 0; x < kB16Width; ++x) {
            const uint8_t *p = rgb + y * stride + x * 3;
            for (size_t c = 0; c < 3; ++c)
                if (kLevelTable[b16_nearest_level(p[c])] != p[c]) {
                    ++count;
                    break;
                }
        }
    return count;
}

} // namespace

int run_encode(Options options, const std::vector<std::string> &all) {
    std::string output;
    bool dither = false;
    std::vector<std::string> inputs;
    const int read = read_command_words(all, "encode", kEncodeHelp, &options, &inputs, [&](const std::string &w, Words *words) {
        if (w == "-o") return words->value(w, &output) ? 1 : -1;
        if (w == "--dither") return dither = true, 1;
        return 0;
    });
    if (read != kReadOn) return read;
    if (inputs.size() != 1) return usage_error("takes one picture");
    const std::string &input = inputs[0];
    const fs::path in = path_from_text(input);
    if (output.empty()) {
        // Beside the picture, under the spelling a file of that name already has there
        // (extract writes PATTERN.B16; the edit must replace it, not sit beside it).
        output = text_from_path(existing_spelling(in.parent_path() / path_from_text(text_from_path(in.stem()) + ".b16")));
    } else if (ascii_folded(text_from_path(path_from_text(output).extension())) != ".b16") {
        return usage_error("-o " + output + ": encode writes B16 pictures, so the output ends in .b16");
    }
    const fs::path out = path_from_text(output);
    if (same_file(in, out)) return usage_error(output + ": is the picture being encoded; choose another output");

    std::string error;
    std::vector<uint8_t> file;
    if (!read_whole(in, kLargestPicture, &file, &error)) return failure(input + ": " + error);
    Rgb picture;
    const bool png = file.size() >= 8 && memcmp(file.data(), "\x89PNG\r\n\x1a\n", 8) == 0;
    const bool bmp = file.size() >= 2 && file[0] == 'B' && file[1] == 'M';
    if (!png && !bmp) return failure(input + ": is neither a PNG nor a BMP picture");
    if (!(png ? read_png(file, &picture, &error) : read_bmp(file, &picture, &error)))
        return failure(input + ": " + error);

    const bool full = picture.height == 2 * kB16Rows;
    const size_t row_bytes = kB16Width * 3;
    // The full picture's rows are its odd lines, the first of them line 1.
    const uint8_t *rows = full ? &picture.pixels[row_bytes] : picture.pixels.data();
    const size_t stride = full ? 2 * row_bytes : row_bytes;
    std::vector<uint8_t> b16(kB16SourceSize);
    b16_encode(rows, stride, dither, b16.data());

    OutputFile target;
    if (!target.create(out, &error) || !target.write(b16.data(), b16.size(), &error) || !target.commit(&error))
        return failure(error);

    if (!options.quiet)
        say_raw(input + " -> " + output + " (" + (full ? "full picture" : "preview") + ", 640 x " +
                std::to_string(picture.height) + ")\n");
    if (!dither) {
        if (const size_t rounded = rounded_pixels(rows, stride))
            say("note: " + input + ": " + with_commas(rounded) +
                " pixels have colours B16 cannot hold; each channel went to the nearest level (--dither spreads "
                "the difference)");
    }
    if (full) {
        if (const size_t differing = made_up_lines_that_differ(picture, b16))
            say("note: " + input + ": " + std::to_string(differing) +
                " of the 224 even lines (0, 2, ..., 446) are not what decoding gives; only the odd lines 1, 3, "
                "..., 447 were encoded");
    }
    return kExitOk;
}

} // namespace spihost
