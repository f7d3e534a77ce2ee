// A gdk-pixbuf loader for B16 pictures, so that every viewer and file manager built on
// gdk-pixbuf opens *.b16 files and shows their thumbnails. The picture is decoded by the
// same code as the picture plug-in's full picture (640 x 448: an interpolated line between
// each pair of source lines), then turned from the bitmap's bottom-up blue-green-red rows
// into the pixbuf's top-down red-green-blue rows.
//
// A B16 file has no header, so it is known by its name (the MIME type image/x-b16 for
// *.b16) and by its size: a file of any other size is refused with a message naming it.

#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <cstdio>
#include <cstring>
#include <utility>

#include "picture/b16_decoder.h"
#include "picture/b16_format.h"

namespace {

constexpr int kWidth = static_cast<int>(kB16Width);
constexpr int kHeight = static_cast<int>(2 * kB16Rows);

void set_size_error(GError **error, guint64 size) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                "Not a B16 picture: a B16 picture is %u bytes (640 x 224 pixels); this file has %" G_GUINT64_FORMAT
                " bytes",
                static_cast<unsigned>(kB16SourceSize), size);
}

void free_pixels(guchar *pixels, gpointer) { g_free(pixels); }

// A zero-filled pixel block for the decoder, with the source's bytes to be put at its
// front; the pixbuf is later made over the same memory. Null when memory runs out.
guint8 *new_block(GError **error) {
    guint8 *block = static_cast<guint8 *>(g_try_malloc0(b16_pixel_block_size(B16Mode::full)));
    if (!block)
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "Not enough memory to decode a B16 picture");
    return block;
}

// Decodes the source at the front of `block` in place and hands the block to a pixbuf
// made over it: the decoder's bottom-up blue-green-red rows become top-down red-green-blue
// rows by exchanging rows y and 447 - y and the first and third byte of each pixel, with
// no second picture-sized buffer. The pixbuf owns the block (also when it cannot be made).
GdkPixbuf *decode(guint8 *block, GError **error) {
    b16_place_rows(block, B16Mode::full);
    b16_interpolate_rows(block);
    for (int top = 0, bottom = kHeight - 1; top <= bottom; ++top, --bottom) {
        guint8 *a = block + static_cast<size_t>(top) * kBitmapRow;
        guint8 *b = block + static_cast<size_t>(bottom) * kBitmapRow;
        if (a == b) {
            for (size_t x = 0; x < kBitmapRow; x += 3) std::swap(a[x], a[x + 2]);
            continue;
        }
        for (size_t x = 0; x < kBitmapRow; x += 3) {
            const guint8 a0 = a[x], a1 = a[x + 1], a2 = a[x + 2];
            a[x] = b[x + 2];
            a[x + 1] = b[x + 1];
            a[x + 2] = b[x];
            b[x] = a2;
            b[x + 1] = a1;
            b[x + 2] = a0;
        }
    }
    GdkPixbuf *pixbuf = gdk_pixbuf_new_from_data(block, GDK_COLORSPACE_RGB, FALSE, 8, kWidth, kHeight,
                                                 static_cast<int>(kBitmapRow), free_pixels, nullptr);
    if (!pixbuf) {
        g_free(block);
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "Not enough memory to decode a B16 picture");
    }
    return pixbuf;
}

// The whole file at once, read straight into the pixel block.
GdkPixbuf *load(FILE *file, GError **error) {
    guint8 *block = new_block(error);
    if (!block) return nullptr;
    guint64 size = std::fread(block, 1, kB16SourceSize, file);
    char rest[4096];
    size_t n;
    while ((n = std::fread(rest, 1, sizeof rest, file)) > 0) size += n; // only counted, for the message
    if (std::ferror(file)) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, "Cannot read the B16 picture");
    } else if (size != kB16SourceSize) {
        set_size_error(error, size);
    } else {
        return decode(block, error);
    }
    g_free(block);
    return nullptr;
}

// Loading by pieces (GdkPixbufLoader, thumbnailers): the bytes are gathered, up to the
// one size a picture has, and decoded at the end.
struct Progressive {
    GdkPixbufModuleSizeFunc size_func;
    GdkPixbufModulePreparedFunc prepared_func;
    GdkPixbufModuleUpdatedFunc updated_func;
    gpointer user_data;
    guint8 *block; // the source gathers at its front
    guint64 size;  // every byte given, also those beyond a picture's size
};

gpointer begin_load(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                    GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError **error) {
    guint8 *block = new_block(error);
    if (!block) return nullptr;
    Progressive *p = g_new0(Progressive, 1);
    *p = Progressive{size_func, prepared_func, updated_func, user_data, block, 0};
    return p;
}

gboolean load_increment(gpointer context, const guchar *buf, guint size, GError **error) {
    (void)error;
    Progressive *p = static_cast<Progressive *>(context);
    if (p->size < kB16SourceSize) {
        const guint64 room = kB16SourceSize - p->size;
        std::memcpy(p->block + p->size, buf, size < room ? size : room);
    }
    p->size += size;
    return TRUE;
}

gboolean stop_load(gpointer context, GError **error) {
    Progressive *p = static_cast<Progressive *>(context);
    guint8 *block = p->block;
    gboolean ok = FALSE;
    if (p->size != kB16SourceSize) {
        set_size_error(error, p->size);
    } else {
        int width = kWidth, height = kHeight;
        if (p->size_func) p->size_func(&width, &height, p->user_data);
        if (width == 0 || height == 0) {
            ok = TRUE; // the caller wanted only the size
        } else {
            GdkPixbuf *pixbuf = decode(block, error); // takes the block
            block = nullptr;
            if (pixbuf) {
                if (p->prepared_func) p->prepared_func(pixbuf, nullptr, p->user_data);
                if (p->updated_func) p->updated_func(pixbuf, 0, 0, kWidth, kHeight, p->user_data);
                g_object_unref(pixbuf);
                ok = TRUE;
            }
        }
    }
    g_free(block);
    g_free(p);
    return ok;
}

} // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule *module) {
    module->load = load;
    module->begin_load = begin_load;
    module->stop_load = stop_load;
    module->load_increment = load_increment;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info) {
    // No signature: the file has no header; the MIME type comes from the name.
    static GdkPixbufModulePattern signature[] = {{nullptr, nullptr, 0}};
    static gchar *mime_types[] = {const_cast<gchar *>("image/x-b16"), nullptr};
    static gchar *extensions[] = {const_cast<gchar *>("b16"), nullptr};
    info->name = const_cast<gchar *>("b16");
    info->signature = signature;
    info->description = const_cast<gchar *>("B16 picture (640 x 224, 15-bit colour)");
    info->mime_types = mime_types;
    info->extensions = extensions;
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar *>("Other");
}

} // extern "C"
