/*
 * Compresses bytes into one gzip member with GLib's zlib converter. Both public functions share a
 * loop that keeps cycling through a source piece until the requested total has passed through the
 * compressor, so a huge run of zeros needs only a one-megabyte source.
 */
#include "support/gzip.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <stdexcept>

namespace quillet::testing {
namespace {

// Feeds `total` bytes, taken again and again from `piece`, through one compressor.
std::string compress(std::string_view piece, std::size_t total) {
    GConverter* compressor = G_CONVERTER(g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, -1));
    std::string out;
    std::string buffer(64 * 1024, '\0');
    std::size_t left = total;
    std::size_t offset = 0;  // into `piece`
    for (;;) {
        // Each pass takes at most what is still owed and what remains of the piece; once that
        // covers everything owed, INPUT_AT_END asks the converter to flush and finish. For
        // example, 2.5 MiB from a 1 MiB piece ends with a 0.5 MiB pass.
        const std::size_t take = std::min(left, piece.size() - offset);
        const bool last = take == left;
        gsize read = 0, written = 0;
        GError* error = nullptr;
        const GConverterResult result = g_converter_convert(
            compressor, piece.data() + offset, take, buffer.data(), buffer.size(),
            last ? G_CONVERTER_INPUT_AT_END : G_CONVERTER_NO_FLAGS, &read, &written, &error);
        if (result == G_CONVERTER_ERROR) {
            const std::string message = error->message;
            g_error_free(error);
            g_object_unref(compressor);
            throw std::runtime_error("gzip failed: " + message);
        }
        out.append(buffer.data(), written);
        left -= read;
        // Wraps to the start of the piece after it is consumed; the max keeps an empty piece (gzip
        // of empty text) from a modulo by zero.
        offset = (offset + read) % std::max<std::size_t>(piece.size(), 1);
        if (result == G_CONVERTER_FINISHED) break;
    }
    g_object_unref(compressor);
    return out;
}

}  // namespace

std::string gzip(std::string_view text) { return compress(text, text.size()); }

std::string gzip_zeros(std::size_t size) { return compress(std::string(1024 * 1024, '\0'), size); }

}  // namespace quillet::testing
