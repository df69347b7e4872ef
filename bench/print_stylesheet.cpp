// Prints the application stylesheet as the popup builds it for this environment's
// settings and palette, so that the bench's bare window can draw the popup's widgets
// with the same rules.
#include "app_style.hpp"

#include <cstdio>

int main() {
    const std::string css = quillet::build_app_stylesheet();
    return std::fwrite(css.data(), 1, css.size(), stdout) == css.size() ? 0 : 1;
}
