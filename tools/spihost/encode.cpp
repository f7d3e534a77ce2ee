// spihost encode: a PNG or BMP picture back to B16, as the preview (640 x 224) or the
// full picture (640 x 448) shows it.

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "frame/byte_order.h"
#include "picture/b16_encoder.h"
#include "picture/b16_format.h"
#include "tools/spihost/commands.h"
#include "tools/spihost/files.h"
#include "tools/spihost/picture_files.h"

namespace fs = std::filesystem;

namespace spihost {

namespace {

const char kEncodeHelp[] =
    "usage: spihost encode PICTURE [-o OUT.b16] [--dither]\n"
    "\n"
    "Encodes a PNG picture (any colour type; 16-bit channels are rounded to 8 bits) or\n"
    "an uncompressed 24-bit or 32-bit BMP (either row order) as a B16 picture. Damaged\n"
    "files and pixels that are not fully opaque are refused, with the reason.\n"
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

// The intensity a decoder gives channel `c` (0 red, 1 green, 2 blue) of a B16 pixel.
uint8_t decoded_channel(const uint8_t *word, size_t c) {
    const unsigned level = c == 0 ? b16_red(word[0], word[1]) : c == 1 ? b16_green(word[0], word[1]) : b16_blue(word[0], word[1]);
    return kLevelTable[level];
}

// Lines of a full picture that decoding makes up (line 0 repeats row 0; line 2s is the
// average of rows s - 1 and s) and that differ from what the picture shows.
size_t made_up_lines_that_differ(const Bitmap &picture, const std::vector<uint8_t> &b16) {
    const size_t row_bytes = kB16Width * 3;
    size_t differing = 0;
    for (size_t s = 0; s < kB16Rows; ++s) {
        const uint8_t *line = &picture.rgb[2 * s * row_bytes];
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
    Bitmap picture;
    if (!read_picture_file(input, &picture, &error)) return failure(input + ": " + error);

    const bool full = picture.height == static_cast<int>(2 * kB16Rows);
    const size_t row_bytes = kB16Width * 3;
    // The full picture's rows are its odd lines, the first of them line 1.
    const uint8_t *rows = full ? &picture.rgb[row_bytes] : picture.rgb.data();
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
