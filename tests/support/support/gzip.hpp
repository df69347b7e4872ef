#pragma once
// gzip bodies for the HTTP tests, made with GLib's zlib converter.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillet::testing {

// `text` as one gzip member.
std::string gzip(std::string_view text);
// `size` zero bytes as one gzip member, made piece by piece: a small body that
// decompresses to far more than it weighs.
std::string gzip_zeros(std::size_t size);

}  // namespace quillet::testing
