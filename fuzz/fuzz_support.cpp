/*
 * Helpers shared by the fuzz targets. sandbox() builds a per-process folder once, makes it the
 * current folder and removes it at exit, so that write_file, tree and remove_tree_below work on
 * paths inside it. expect_holdings checks the platform layer's live blocks and open searches after
 * each call, fail aborts the run, and converted_step_by_step rebuilds a stored name by hand.
 */
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "frame/spi_abi.h"

namespace fs = std::filesystem;

namespace fuzz {

void fail(const std::string &what) {
    std::fprintf(stderr, "FUZZ CHECK FAILED: %s\n", what.c_str());
    std::abort();
}

const Sandbox &sandbox() {
    static const Sandbox box = [] {
        Sandbox b;
        b.root = "/tmp/spi-fuzz-" + std::to_string(getpid());
        b.work = b.root + "/l1/l2/l3/work";
        std::error_code ec;
        // Clears anything left under the same name by an earlier process with this pid before the
        // folders are made.
        fs::remove_all(b.root, ec);
        fs::create_directories(b.work);
        fs::current_path(b.work);
        std::atexit([] {
            std::error_code ignored;
            // Steps out first, since the current folder lies inside the tree being removed.
            fs::current_path("/tmp", ignored);
            fs::remove_all("/tmp/spi-fuzz-" + std::to_string(getpid()), ignored);
        });
        return b;
    }();
    return box;
}

std::vector<std::string> tree(const std::string &root) {
    std::vector<std::string> out;
    std::error_code ec;
    // An error ends the walk quietly and returns the paths gathered so far.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().lexically_relative(root).generic_string());
    return out;
}

void write_file(const std::string &path, const uint8_t *data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
}

void remove_tree_below(const std::string &folder) {
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(folder, ec)) fs::remove_all(e.path(), ec);
}

void expect_holdings(size_t blocks, const char *after) {
    if (win32compat_live_blocks() != blocks)
        fail(std::string("live blocks after ") + after + ": " + std::to_string(win32compat_live_blocks()) +
             ", expected " + std::to_string(blocks));
    if (win32compat_open_searches() != 0) fail(std::string("a find handle left open after ") + after);
}

std::string converted_step_by_step(const uint8_t *stored) {
    char text[13];
    std::memcpy(text, stored, 11);
    text[11] = '\0';
    // Shifts the 3 extension bytes and the zero one place right, to make room for the dot at index
    // 8: "AB      C  " becomes "AB      .C  ", then "AB.C".
    std::memmove(text + 9, text + 8, 4);
    text[8] = '.';
    for (size_t i = 0; text[i] != '\0';) {
        if (text[i] == ' ') {
            // The count from i includes the byte at i, so the terminator moves too; i stays put to
            // check the byte that moved in.
            std::memmove(text + i, text + i + 1, std::strlen(text + i));
        } else {
            ++i;
        }
    }
    return text;
}

} // namespace fuzz
