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

// The full picture of a source of exactly kB16SourceSize bytes; null with `error` set.
GdkPixbuf *decode(const guint8 *source, GError **error) {
    guint8 *block = static_cast<guint8 *>(g_try_malloc0(b16_pixel_block_size(B16Mode::full)));
    GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, kWidth, kHeight);
    if (!block || !pixbuf) {
        g_free(block);
        if (pixbuf) g_object_unref(pixbuf);
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "Not enough memory to decode a B16 picture");
        return nullptr;
    }
    std::memcpy(block, source, kB16SourceSize);
    b16_place_rows(block, B16Mode::full);
    b16_interpolate_rows(block);
    guint8 *out = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < kHeight; ++y) {
        const guint8 *row = block + static_cast<size_t>(kHeight - 1 - y) * kBitmapRow; // bottom-up
        guint8 *dst = out + static_cast<size_t>(y) * stride;
        for (int x = 0; x < kWidth; ++x) {
            dst[3 * x + 0] = row[3 * x + 2];
            dst[3 * x + 1] = row[3 * x + 1];
            dst[3 * x + 2] = row[3 * x + 0];
        }
    }
    g_free(block);
    return pixbuf;
}

// The whole file at once.
GdkPixbuf *load(FILE *file, GError **error) {
    guint8 *source = static_cast<guint8 *>(g_try_malloc(kB16SourceSize));
    if (!source) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "Not enough memory to read a B16 picture");
        return nullptr;
    }
    guint64 size = std::fread(source, 1, kB16SourceSize, file);
    char rest[4096];
    size_t n;
    while ((n = std::fread(rest, 1, sizeof rest, file)) > 0) size += n; // only counted, for the message
    GdkPixbuf *pixbuf = nullptr;
    if (std::ferror(file))
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, "Cannot read the B16 picture");
    else if (size != kB16SourceSize)
        set_size_error(error, size);
    else
        pixbuf = decode(source, error);
    g_free(source);
    return pixbuf;
}

// Loading by pieces (GdkPixbufLoader, thumbnailers): the bytes are gathered, up to the
// one size a picture has, and decoded at the end.
struct Progressive {
    GdkPixbufModuleSizeFunc size_func;
    GdkPixbufModulePreparedFunc prepared_func;
    GdkPixbufModuleUpdatedFunc updated_func;
    gpointer user_data;
    guint8 *source;
    guint64 size; // every byte given, also those beyond a picture's size
};

gpointer begin_load(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                    GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError **error) {
    guint8 *source = static_cast<guint8 *>(g_try_malloc(kB16SourceSize));
    if (!source) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "Not enough memory to read a B16 picture");
        return nullptr;
    }
    Progressive *p = g_new0(Progressive, 1);
    *p = Progressive{size_func, prepared_func, updated_func, user_data, source, 0};
    return p;
}

gboolean load_increment(gpointer context, const guchar *buf, guint size, GError **error) {
    (void)error;
    Progressive *p = static_cast<Progressive *>(context);
    if (p->size < kB16SourceSize) {
        const guint64 room = kB16SourceSize - p->size;
        std::memcpy(p->source + p->size, buf, size < room ? size : room);
    }
    p->size += size;
    return TRUE;
}

gboolean stop_load(gpointer context, GError **error) {
    Progressive *p = static_cast<Progressive *>(context);
    gboolean ok = FALSE;
    if (p->size != kB16SourceSize) {
        set_size_error(error, p->size);
    } else {
        int width = kWidth, height = kHeight;
        if (p->size_func) p->size_func(&width, &height, p->user_data);
        if (width == 0 || height == 0) {
            ok = TRUE; // the caller wanted only the size
        } else if (GdkPixbuf *pixbuf = decode(p->source, error)) {
            if (p->prepared_func) p->prepared_func(pixbuf, nullptr, p->user_data);
            if (p->updated_func) p->updated_func(pixbuf, 0, 0, kWidth, kHeight, p->user_data);
            g_object_unref(pixbuf);
            ok = TRUE;
        }
    }
    g_free(p->source);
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
