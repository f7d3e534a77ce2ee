// spihost convert: pictures decoded by the picture plug-in and written as PNG or BMP.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "frame/spi_abi.h"
#include "picture/b16_format.h"
#include "tools/host/plugin_library.h"
#include "tools/spihost/batch.h"
#include "tools/spihost/commands.h"
#include "tools/spihost/picture_files.h"
#include "tools/spihost/plugin_set.h"
#include "tools/spihost/archive_view.h"
#include "tools/spihost/files.h"

namespace spihost {

namespace {

// Help text handed to read_command_words along with the command name; the reading of the words
// below follows the options it lists.
const char kConvertHelp[] =
    "usage: spihost convert [OPTIONS] [--] PICTURE...\n"
    "\n"
    "Decodes pictures through the picture plug-in and writes them top line first, as a\n"
    "viewer shows them: the full picture (640 x 448 for B16) or, with --preview, the\n"
    "preview (640 x 224). Each output is named after its input with the new extension,\n"
    "beside the input unless -C names a folder. A file already there is replaced; an\n"
    "input is never written over, and two inputs may not make one output.\n"
    "\n"
    "  -o OUT            the output file (one picture only; ending in .png or .bmp)\n"
    "  -C DIR            the folder for the outputs (created if missing)\n"
    "  --preview         the preview instead of the full picture\n"
    "  --format png|bmp  the output format (default png, or the one OUT's ending names)\n"
    "  -j N              N pictures at a time (default: one per processor); the files,\n"
    "                    messages and status are the same\n"
    "  -q                no line per picture\n";

// Keeps the dot, so the result compares directly with ".png", ".bmp" or ".b16", after ascii_folded
// has been applied. A dot before the last slash or backslash belongs to a folder name, so
// "a.dir/pic" gives an empty string, while "dir/pic.b16" gives ".b16".
std::string extension_of(const std::string &path) {
    const size_t dot = path.rfind('.');
    const size_t slash = path.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
    return ascii_folded(path.substr(dot));
}

// Everything before the last slash or backslash: "dir/a.b16" gives "dir", while "a.b16" and
// "/a.b16" both give an empty string.
std::string folder_of(const std::string &path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Why a picture plug-in refused a file, in words about the file where we can tell.
std::string refusal(const std::string &input, spi_result r) {
    // The size is explained only when the plug-in answered SPI_NOT_SUPPORTED, the name ends in
    // .b16, the file is a regular file and its size differs from kB16SourceSize. In every other
    // case, including a failed size check, the plug-in's answer is reported.
    uint64_t size = 0;
    std::string why;
    if (r == SPI_NOT_SUPPORTED && extension_of(input) == ".b16" && regular_file_size(path_from_text(input), &size, &why) &&
        size != kB16SourceSize)
        return "a B16 picture is " + with_commas(kB16SourceSize) + " bytes; this file has " + with_commas(size);
    // The general case: host::result_meaning puts the plug-in's result code into words.
    return std::string("cannot decode: ") + host::result_meaning(r);
}

} // namespace

// The words are read and checked, and every target is planned and checked, before plug-ins load or
// any folder is made. The pictures are decoded in a batch, and their files are then written one by
// one in input order.
int run_convert(Options options, const std::vector<std::string> &all) {
    std::string output, folder, format_name;
    bool preview = false;
    unsigned jobs = default_jobs();
    std::vector<std::string> inputs;
    // The callback returns 1 when it has taken a word (and its value), -1 after a usage error, and
    // 0 for a word it does not know, which it leaves to read_command_words.
    const int read = read_command_words(all, "convert", kConvertHelp, &options, &inputs, [&](const std::string &w, Words *words) {
        if (w == "-o" || w == "-C" || w == "--format") {
            std::string value;
            if (!words->value(w, &value)) return -1;
            (w == "-o" ? output : w == "-C" ? folder : format_name) = value;
            return 1;
        }
        if (w == "-j") {
            std::string value;
            if (!words->value(w, &value)) return -1;
            // parse_jobs turns down anything outside 1 to 256, as the message says.
            if (!parse_jobs(value, &jobs)) {
                usage_error("-j " + value + ": the number of pictures at a time is a whole number from 1 to 256");
                return -1;
            }
            return 1;
        }
        // The comma operator sets the flag and answers 1, the word taken.
        if (w == "--preview") return preview = true, 1;
        return 0;
    });
    // Anything other than kReadOn (help shown, or a usage error) is already the exit status.
    if (read != kReadOn) return read;
    if (inputs.empty()) return usage_error("needs a picture");
    if (!output.empty() && !folder.empty()) return usage_error("-o and -C exclude each other");
    if (!output.empty() && inputs.size() != 1) return usage_error("-o takes one picture only");
    if (!format_name.empty() && format_name != "png" && format_name != "bmp")
        return usage_error("--format is png or bmp");
    // With -o, the output's ending decides the format. "-o out.bmp" with no --format gives "bmp",
    // and the same -o with "--format png" is refused.
    if (!output.empty()) {
        const std::string ext = extension_of(output);
        if (ext != ".png" && ext != ".bmp")
            return usage_error("-o " + output + ": the output is written as PNG or BMP, so it ends in .png or .bmp");
        if (!format_name.empty() && ext != "." + format_name)
            return usage_error("-o " + output + " does not end in ." + format_name + " as --format says");
        // substr(1) drops the dot: ".bmp" becomes "bmp".
        format_name = ext.substr(1);
    }
    // No -o and no --format leaves format_name empty, which means PNG.
    const ImageFormat format = format_name == "bmp" ? ImageFormat::bmp : ImageFormat::png;
    const char *extension = format == ImageFormat::png ? ".png" : ".bmp";

    // Every output, decided first: no two alike, none an input.
    std::vector<std::string> targets;
    // Keyed by the target's spelling, or by its case_key on Windows, so two spellings of one name
    // collide there.
    std::map<std::string, std::string> made_by; // output key -> input
    std::vector<FileIdentity> input_ids;
    // All input identities are gathered before any target is checked, so a target that equals a
    // later input is caught as well.
    for (const std::string &input : inputs) input_ids.push_back(file_identity(input, true));
    for (const std::string &input : inputs) {
        std::string target = output;
        if (target.empty()) {
            // Without -C the output sits beside its input: "pics/a.b16" becomes "pics/a.png".
            const std::string dir = folder.empty() ? folder_of(input) : folder;
            target = join_path(dir, stem_of(leaf_of(input)) + extension);
        }
#if defined(_WIN32)
        const std::string key = case_key(target);
#else
        const std::string key = target;
#endif
        // Two inputs with one stem collide, for example "x/a.b16" and "y/a.b16" with "-C out",
        // which both become "out/a.png". The run then stops before anything is decoded.
        const auto earlier = made_by.find(key);
        if (earlier != made_by.end())
            return usage_error(earlier->second + " and " + input + " would both be written as " + target +
                                 "; convert them one at a time with -o");
        made_by[key] = input;
        // Caught here as well as by write_file: a target reached through another spelling or a
        // link is refused before any work starts.
        const FileIdentity id = file_identity(target, true);
        for (const FileIdentity &in : input_ids)
            if (same_file(id, in)) return usage_error(target + " is one of the inputs; it is not written over");
        targets.push_back(target);
    }

    PluginSet set;
    // Plug-ins load only once every usage check has passed.
    if (!load_plugins(options, &set)) return kExitFailed;
    std::string reason;
    // The folder is made before the batch starts, so writes below find it in place.
    if (!folder.empty() && !make_folders(folder, &reason)) {
        say("cannot create the folder " + folder + ": " + reason);
        return kExitFailed;
    }

    // Each picture decoded and encoded, the work that may run on several threads (the
    // plug-ins keep nothing between calls); everything seen is done below, in order.
    struct Converted {
        // Compared below with the plug-in picked again in order. A mismatch means the file changed
        // between the two picks.
        const host::Plugin *plugin = nullptr; // the plug-in that decoded it
        // Stays SPI_NOT_SUPPORTED when no plug-in or export was found or the input is not a
        // regular file, so such inputs are reported as refusals.
        spi_result result = SPI_NOT_SUPPORTED;
        Bitmap bitmap;
        std::vector<uint8_t> encoded; // empty when the bitmap is not a 24-bit picture
    };
    // The worker for input k: picks a plug-in, decodes, and encodes. It reports nothing; all
    // messages come from the ordered loop below.
    auto work = [&](size_t k) {
        Converted c;
        const std::string &input = inputs[k];
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path_from_text(input), ec)) return c; // a FIFO would hold the open
        c.plugin = set.pick_for_file(input);
        // --preview selects the GetPreview export instead of GetPicture. A plug-in without that
        // export leaves the result at SPI_NOT_SUPPORTED.
        auto decode = c.plugin ? c.plugin->get<spi_GetPicture>(preview ? "GetPreview" : "GetPicture") : nullptr;
        if (!decode) return c;
        HLOCAL header = nullptr, pixels = nullptr;
        c.result = decode(plugin_path(input).c_str(), 0, 0, &header, &pixels, nullptr, 0);
        if (c.result != SPI_OK) return c;
        // Both blocks are taken into vectors, so the plug-in's memory is released whether or not
        // the bitmap is usable.
        const std::vector<uint8_t> header_bytes = host::take_block(header);
        const std::vector<uint8_t> pixel_bytes = host::take_block(pixels);
        if (bitmap_from_blocks(header_bytes, pixel_bytes, &c.bitmap))
            c.encoded = encode_image(c.bitmap, format, threads_per_item(jobs, inputs.size()));
        return c;
    };
    // batch.take(k) below hands back input k's result in order, whatever order the work finished
    // in.
    OrderedBatch<Converted> batch(inputs.size(), jobs, work);

    bool failed = false;
    for (size_t k = 0; k < inputs.size(); ++k) {
        const std::string &input = inputs[k], &target = targets[k];
        // The plug-in is picked again here, in order, and compared with the worker's pick.
        const host::Plugin *plugin = plugin_for(set, input, "GetPicture", "a picture");
        // Taken even when no plug-in fits, so every slot of the batch is taken in turn.
        Converted c = batch.take(k);
        if (!plugin) {
            failed = true;
            continue;
        }
        // Redone here on this thread, so the written file matches the plug-in reported now.
        if (c.plugin != plugin) c = work(k); // the file changed under us: done again, here
        const spi_result r = c.result;
        if (r != SPI_OK) {
            say(input + ": " + refusal(input, r));
            failed = true;
            continue;
        }
        const Bitmap &bitmap = c.bitmap;
        const std::vector<uint8_t> &encoded = c.encoded;
        // The decode succeeded, but bitmap_from_blocks refused the blocks, so there is nothing to
        // encode.
        if (encoded.empty()) {
            say(input + ": the plug-in's bitmap is not a 24-bit picture; nothing written");
            failed = true;
            continue;
        }
        // Passes false so an existing target is replaced, and passes input_ids so that no input is
        // written over.
        switch (write_file(target, encoded.data(), encoded.size(), false, input_ids, &reason)) {
        case WriteResult::written:
        case WriteResult::kept:
            break;
        case WriteResult::protected_file:
            say(input + ": " + target + " is one of the inputs; it is not written over");
            failed = true;
            continue;
        case WriteResult::failed:
            say("cannot write " + target + ": " + reason);
            // A write error ends the run at once. Refusals only mark the run as failed and go on.
            return kExitFailed;
        }
        if (!options.quiet)
            say_raw(input + " -> " + target + " (" + std::to_string(bitmap.width) + " x " + std::to_string(bitmap.height) +
                    ")\n");
    }
    // Flushed before the status is returned, so the last lines are not lost.
    flush_standard_output();
    return failed ? kExitFailed : kExitOk;
}

} // namespace spihost
