#include <quillet/path_text.hpp>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace quillet {
namespace {

void append_utf8(std::string& out, UChar32 c) {
    char buffer[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, c);  // c is a decoded scalar value; four bytes suffice
    out.append(buffer, static_cast<std::size_t>(length));
}

// Decodes `path` and hands each character, or each invalid byte run, to the callbacks.
template <class OnChar, class OnInvalid>
void walk_utf8(std::string_view path, OnChar on_char, OnInvalid on_invalid) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(path.data());
    const auto length = static_cast<int32_t>(path.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) on_invalid(path.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        else on_char(c);
    }
}

// Control, format, surrogate, private-use, unassigned and separator characters other
// than the plain space are escaped, as they would not show as themselves.
bool printable(UChar32 c) {
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return false;
        case U_SPACE_SEPARATOR:
            return c == U' ';
        default:
            return true;
    }
}

}  // namespace

std::string plain_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    walk_utf8(path, [&](UChar32 c) { append_utf8(out, c); },
              [&](std::string_view) { out += "\xEF\xBF\xBD"; });
    return out;
}

std::string quoted_path(std::string_view path) {
    std::string out = "\"";
    walk_utf8(
        path,
        [&](UChar32 c) {
            switch (c) {
                case U'"': out += "\\\""; return;
                case U'\\': out += "\\\\"; return;
                case U'\n': out += "\\n"; return;
                case U'\t': out += "\\t"; return;
                case U'\r': out += "\\r"; return;
                default: break;
            }
            if (printable(c)) append_utf8(out, c);
            else out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        },
        [&](std::string_view run) {
            for (unsigned char byte : run) out += fmt::format("\\x{:02x}", byte);
        });
    out += '"';
    return out;
}

}  // namespace quillet
