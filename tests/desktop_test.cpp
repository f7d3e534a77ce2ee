// B16 on the desktop: the gdk-pixbuf loader, the MIME type and the thumbnailer entry, as
// `make install` puts them in place (here into a scratch prefix), used through gdk-pixbuf
// itself and through gdk-pixbuf-thumbnailer. The loader's pixels are held to the picture
// plug-in's own bitmap.

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/wait.h>

#include "tests/host/fixtures.h"
#include "tests/host/plugin_host.h"

namespace {

using host::Bytes;

// std::system returns a wait status; this turns it into the exit code, or -1 when the program did
// not exit normally.
int run(const std::string &command) {
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The environment for the system's gdk-pixbuf programs when they load a loader built
// under the sanitizers: the sanitizer runtime first.
std::string tool_environment() {
#if defined(SPI_ASAN_RUNTIME)
    // The trailing space lets this go straight in front of a command; leak detection is off in
    // those programs.
    return std::string("LD_PRELOAD=") + SPI_ASAN_RUNTIME + " ASAN_OPTIONS=detect_leaks=0 ";
#else
    // Without the sanitizer runtime, commands run as written.
    return std::string();
#endif
}

std::string text_of_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets its own scratch directory and a fresh install into it.
class Desktop : public ::testing::Test {
protected:
    host::ScratchDir dir;
    std::string prefix;

    void SetUp() override {
        // The install rules of this tree, into a prefix of the test's own: they make the
        // loader cache (gdk-pixbuf-query-loaders) and the MIME database.
        prefix = absolute(dir / "prefix");
        const std::string log = dir / "install.log";
        // Installs the desktop component from the current directory as the build tree; install.log
        // is printed if the exit code is not 0.
        ASSERT_EQ(run(tool_environment() + "'" SPI_CMAKE_COMMAND "' --install . --component desktop --prefix '" + prefix +
                      "' >" + log + " 2>&1"),
                  0)
            << text_of_file(log);
        // The binary-version macro is spliced in by literal concatenation.
        cache = prefix + "/lib/gdk-pixbuf-2.0/" SPI_PIXBUF_BINARY_VERSION "/loaders.cache";
        ASSERT_NE(text_of_file(cache).find("\"image/x-b16\""), std::string::npos) << "no B16 loader in " << cache;
        host::make_dir(dir / "home");
        // This process's gdk-pixbuf and GIO read these when first used, after this point.
        setenv("GDK_PIXBUF_MODULE_FILE", cache.c_str(), 1);
        // The prefix's share comes first so its MIME data is found, with /usr/share kept for
        // system types; flag 1 overwrites any inherited value.
        setenv("XDG_DATA_DIRS", (prefix + "/share:/usr/share").c_str(), 1);
        setenv("XDG_DATA_HOME", absolute(dir / "home").c_str(), 1);
    }

    // A path that does not exist yet is created as a directory and resolved again; if that still
    // fails the path comes back unchanged.
    static std::string absolute(const std::string &path) {
        char *real = realpath(path.c_str(), nullptr);
        if (!real) {
            host::make_dir(path);
            real = realpath(path.c_str(), nullptr);
        }
        std::string out = real ? real : path;
        std::free(real);
        return out;
    }

    // The plug-in's full picture, top line first, red-green-blue.
    static Bytes plugin_rgb(const Bytes &picture) {
        // Decodes from memory with GetPicture, then walks the 640 by 448 bitmap pixel by pixel,
        // reordering each into red, green, blue to match pixbuf_rgb.
        host::Plugin marusk(host::plugin_file("marusk"));
        auto decode = marusk.get<spi_GetPicture>("GetPicture");
        HLOCAL header = nullptr, pixels = nullptr;
        EXPECT_EQ(decode(reinterpret_cast<const char *>(picture.data()), static_cast<spi_offset>(picture.size()),
                         SPI_FLAG_MEMORY_INPUT, &header, &pixels, nullptr, 0),
                  SPI_OK);
        // The header block is taken too, so neither returned block stays held.
        host::take_block(header);
        const Bytes block = host::take_block(pixels);
        Bytes rgb;
        for (size_t y = 0; y < 448; ++y)
            for (size_t x = 0; x < 640; ++x) {
                const host::Bgr p = host::pixel_at(block, 448, x, y);
                rgb.insert(rgb.end(), {p.r, p.g, p.b});
            }
        return rgb;
    }

    // Only the first three channels are copied, stepping rows by the rowstride, so alpha or row
    // padding stays out of the comparison.
    static Bytes pixbuf_rgb(GdkPixbuf *pixbuf) {
        Bytes rgb;
        const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
        const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
        const guint8 *p = gdk_pixbuf_read_pixels(pixbuf);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) rgb.push_back(p[static_cast<size_t>(y) * stride + x * channels + c]);
        return rgb;
    }

    // Set in SetUp and handed to the thumbnailer's environment.
    std::string cache;
};

enum class Way { whole_file, by_pieces };

// Returns a pixbuf the caller must unref, or null with the GError's message in error_text.
GdkPixbuf *load(const std::string &path, Way way, std::string *error_text) {
    GError *error = nullptr;
    GdkPixbuf *pixbuf = nullptr;
    if (way == Way::whole_file) {
        pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    } else {
        // As viewers feed a loader: by MIME type, in pieces of a few kilobytes.
        GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_mime_type("image/x-b16", &error);
        if (loader) {
            const Bytes bytes = host::read_file(path);
            bool ok = true;
            // A 12000-byte file would go in as 5000, 5000 and 2000 bytes; a failed write ends the
            // loop.
            for (size_t at = 0; ok && at < bytes.size(); at += 5000)
                ok = gdk_pixbuf_loader_write(loader, bytes.data() + at, std::min<size_t>(5000, bytes.size() - at), &error);
            if (ok && gdk_pixbuf_loader_close(loader, &error)) {
                // The loader owns its pixbuf, so a reference is taken before the loader is
                // released.
                pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
                if (pixbuf) g_object_ref(pixbuf);
            } else if (ok == false) {
                // Closed with no GError, since error already holds the write's error and a set
                // GError must not be set again.
                gdk_pixbuf_loader_close(loader, nullptr);
            }
            g_object_unref(loader);
        }
    }
    if (error) {
        *error_text = error->message;
        g_error_free(error);
    }
    return pixbuf;
}

TEST_F(Desktop, B16FilesAreKnownByTheirName) {
    gboolean uncertain = FALSE;
    // Guessed from the name alone, with no content, so the installed MIME data decides, in either
    // letter case.
    gchar *type = g_content_type_guess("picture.b16", nullptr, 0, &uncertain);
    EXPECT_STREQ(type, "image/x-b16");
    g_free(type);
    type = g_content_type_guess("PICTURE.B16", nullptr, 0, &uncertain);
    EXPECT_STREQ(type, "image/x-b16");
    g_free(type);
}

TEST_F(Desktop, GdkPixbufOpensB16PicturesWithThePluginsPixels) {
    host::B16 rows;
    // Row y holds y * 0x0421 kept below 0x8000: row 1 is 0x0421, row 31 0x7FFF, row 32 0x0420.
    for (size_t y = 0; y < kB16Rows; ++y) rows.fill_row(y, static_cast<uint16_t>(y * 0x0421 % 0x8000));
    host::B16 corners;
    // Different values at the four corners, the last with every bit set, so a flipped or shifted
    // picture fails the comparison.
    corners.set(0, 0, 0x7C00);
    corners.set(639, 0, 0x001F);
    corners.set(0, 223, 0x03E0);
    corners.set(639, 223, 0xFFFF);
    const struct {
        const char *what;
        Bytes picture;
    } pictures[] = {{"random", host::random_b16(7).bytes}, {"rows", rows.bytes}, {"corners", corners.bytes}};
    for (const auto &c : pictures)
        for (const Way way : {Way::whole_file, Way::by_pieces}) {
            SCOPED_TRACE(std::string(c.what) + (way == Way::whole_file ? ", whole file" : ", by pieces"));
            const std::string path = dir / (std::string(c.what) + ".b16");
            host::write_file(path, c.picture);
            std::string error;
            GdkPixbuf *pixbuf = load(path, way, &error);
            ASSERT_NE(pixbuf, nullptr) << error;
            EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 640);
            EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 448);
            EXPECT_TRUE(pixbuf_rgb(pixbuf) == plugin_rgb(c.picture));
            g_object_unref(pixbuf);
        }
}

TEST_F(Desktop, AFileOfAnotherSizeFailsWithAMessageNamingItsSize) {
    const struct {
        size_t size;
        bool loads;
    } cases[] = {{kB16SourceSize, true}, {kB16SourceSize - 1, false}, {kB16SourceSize + 1, false}, {1000, false}, {0, false}};
    for (const auto &c : cases)
        for (const Way way : {Way::whole_file, Way::by_pieces}) {
            SCOPED_TRACE(std::to_string(c.size) + (way == Way::whole_file ? " bytes, whole file" : " bytes, by pieces"));
            const std::string path = dir / ("size" + std::to_string(c.size) + ".b16");
            Bytes bytes = host::random_b16(3).bytes;
            // Truncates the random picture, or pads it with 0x55, to the case's size.
            bytes.resize(c.size, 0x55);
            host::write_file(path, bytes);
            std::string error;
            GdkPixbuf *pixbuf = load(path, way, &error);
            EXPECT_EQ(pixbuf != nullptr, c.loads) << error;
            if (pixbuf) g_object_unref(pixbuf);
            // An empty file is refused by gdk-pixbuf itself before any loader sees it.
            if (!c.loads && c.size > 0) {
                // The message must name the size, e.g. "this file has 1000 bytes".
                EXPECT_NE(error.find("this file has " + std::to_string(c.size) + " bytes"), std::string::npos) << error;
            }
        }
}

TEST_F(Desktop, TheThumbnailerEntryWritesAThumbnail) {
    const std::string entry = text_of_file(prefix + "/share/thumbnailers/b16.thumbnailer");
    ASSERT_NE(entry.find("MimeType=image/x-b16;"), std::string::npos) << entry;
    const size_t exec = entry.find("\nExec=");
    ASSERT_NE(exec, std::string::npos) << entry;
    // exec points at the newline before "Exec=", so exec + 6 skips those six characters; the
    // command runs to the next newline.
    std::string command = entry.substr(exec + 6, entry.find('\n', exec + 6) - exec - 6);
    const std::string picture = absolute(dir.path()) + "/photo.b16";
    const std::string thumbnail = absolute(dir.path()) + "/thumbnail.png";
    host::write_file(picture, host::random_b16(11).bytes);
    // The file manager's substitutions: %s the size, %u the URI, %i the path, %o the output.
    for (const auto &[key, value] : {std::pair<std::string, std::string>{"%s", "128"}, {"%u", "file://" + picture},
                                     {"%i", picture}, {"%o", thumbnail}})
        for (size_t at; (at = command.find(key)) != std::string::npos;) {
            // Each value goes in single quotes so a path stays one argument; the loop repeats
            // until the key no longer occurs.
            command.replace(at, 2, "'" + value + "'");
        }
    const std::string log = dir / "thumbnailer.log";
    // Runs the command through env with the same loader cache and MIME directories as this
    // process; on failure the command and its log are printed.
    ASSERT_EQ(run("env " + tool_environment() + "GDK_PIXBUF_MODULE_FILE='" + cache + "' XDG_DATA_DIRS='" + prefix +
                  "/share:/usr/share' " + command + " >" + log + " 2>&1"),
              0)
        << command << "\n" << text_of_file(log);
    std::string error;
    GdkPixbuf *pixbuf = load(thumbnail, Way::whole_file, &error);
    ASSERT_NE(pixbuf, nullptr) << error;
    // The height follows the aspect ratio: 448 * 128 / 640 = 89.6, which comes out as 90.
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 128);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 90); // 640 x 448 scaled to 128 wide
    g_object_unref(pixbuf);
}

} // namespace
