/*
 * Loads the theme palette from the wal cache file over the built-in one, and picks a text ink by
 * luminance. load_wal_palette reads the file as UTF-8, feeds it to WalColorsReader through
 * nlohmann's SAX parser, and copies only the colours the reader found over the defaults. Any read
 * or parse failure therefore leaves all ten defaults. relative_luminance reads hex tolerantly,
 * with unreadable channels as 0, and ink_for compares its result with a fixed threshold.
 */
#include <sorrel/palette.hpp>

#include "folders.hpp"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <vector>

namespace sorrel {
namespace {

constexpr float ink_threshold = 0.179f;

struct WalSpecial {
    std::optional<std::string> background;
    std::optional<std::string> foreground;
};

// Holds every text found under `colors`, keyed by name, and holds `special` only when the file
// gives it as an object.
struct WalColors {
    ColorMap colors;
    std::optional<WalSpecial> special;
};

// Reads the palette file strictly: `colors` must be an object of texts, `special` an
// object (or null) whose `background` and `foreground` are texts (or null); `colors`,
// `special` and the two special keys may each appear once. Every other key is
// skipped whatever it holds. Only the object form of the records is accepted.
class WalColorsReader : public nlohmann::json_sax<nlohmann::json> {
public:
    WalColors result;

    // Each value event reports its kind to value(), which decides by next_ whether that kind is
    // allowed there; returning false stops the parse and the whole file is refused.
    bool null() override { return value(Kind::null); }
    bool boolean(bool) override { return value(Kind::other); }
    bool number_integer(number_integer_t) override { return value(Kind::other); }
    bool number_unsigned(number_unsigned_t) override { return value(Kind::other); }
    bool number_float(number_float_t, const string_t&) override { return value(Kind::other); }
    bool binary(binary_t&) override { return value(Kind::other); }
    bool string(string_t& text) override {
        text_ = &text;
        return value(Kind::text);
    }
    bool start_object(std::size_t) override { return value(Kind::object); }
    bool start_array(std::size_t) override { return value(Kind::array); }
    bool end_object() override { return end(); }
    bool end_array() override { return end(); }
    bool key(string_t& name) override { return on_key(name); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    enum class Kind { null, text, object, array, other };
    // What the next value is.
    enum class Slot { root, top_key, colors, special, color_text, special_text, skipped };
    // Which object the reader is inside.
    enum class Scope { top, colors, special };

    // While skipping, only container starts are counted, to match the end events still to come;
    // scalars inside are dropped.
    bool value(Kind kind) {
        if (skip_depth_ > 0) {
            if (kind == Kind::object || kind == Kind::array) ++skip_depth_;
            return true;
        }
        switch (next_) {
        case Slot::root:
            return open_if(kind == Kind::object, Scope::top);
        case Slot::skipped:
            // A skipped scalar needs nothing more; a skipped container sets the depth so that its
            // whole contents are passed over.
            if (kind == Kind::object || kind == Kind::array) skip_depth_ = 1;
            return true;
        case Slot::colors:
            return open_if(kind == Kind::object, Scope::colors);
        case Slot::special:
            if (kind == Kind::null) return true;
            // special is created only for an object; a null special leaves it empty, so
            // load_wal_palette keeps both defaults.
            if (kind == Kind::object) result.special.emplace();
            return open_if(kind == Kind::object, Scope::special);
        case Slot::color_text:
            if (kind != Kind::text) return false;
            // A repeated colour name inside `colors` is allowed, and the later text replaces the
            // earlier one.
            result.colors.insert_or_assign(std::move(key_), std::move(*text_));
            return true;
        case Slot::special_text:
            // A null background or foreground leaves that field empty, so its default stays.
            if (kind == Kind::null) return true;
            if (kind != Kind::text) return false;
            *special_field_ = std::move(*text_);
            return true;
        case Slot::top_key:
            break;
        }
        return false;
    }

    bool open_if(bool is_object, Scope scope) {
        if (!is_object) return false;
        scopes_.push_back(scope);
        return true;
    }

    // End events for the skipped containers counted in value() are consumed here before any scope
    // is popped.
    bool end() {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        scopes_.pop_back();
        return true;
    }

    bool on_key(string_t& name) {
        if (skip_depth_ > 0) return true;
        switch (scopes_.back()) {
        case Scope::top:
            if (name == "colors") return take_once(seen_colors_, Slot::colors);
            if (name == "special") return take_once(seen_special_, Slot::special);
            next_ = Slot::skipped;
            return true;
        case Scope::colors:
            // The key is held until its value arrives; names are not checked, so any name is
            // stored, though only color0 to color7 are read later.
            key_ = std::move(name);
            next_ = Slot::color_text;
            return true;
        case Scope::special:
            if (name == "background") return take_special(seen_background_, result.special->background);
            if (name == "foreground") return take_special(seen_foreground_, result.special->foreground);
            next_ = Slot::skipped;
            return true;
        }
        return false;
    }

    bool take_once(bool& seen, Slot slot) {
        // A false here aborts the whole parse, so the file falls back to every default.
        if (seen) return false;
        seen = true;
        next_ = slot;
        return true;
    }

    bool take_special(bool& seen, std::optional<std::string>& field) {
        // Points into result.special, which was emplaced when the special object opened.
        special_field_ = &field;
        return take_once(seen, Slot::special_text);
    }

    Slot next_ = Slot::root;
    std::vector<Scope> scopes_;
    int skip_depth_ = 0;
    bool seen_colors_ = false;
    bool seen_special_ = false;
    bool seen_background_ = false;
    bool seen_foreground_ = false;
    std::string key_;
    string_t* text_ = nullptr;
    std::optional<std::string>* special_field_ = nullptr;
};

// The whole file as UTF-8 text; none when it is no regular file (a FIFO would block
// the read), cannot be read or is not UTF-8.
std::optional<std::string> read_utf8_file(const std::string& path) {
    if (!g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) return std::nullopt;
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return std::nullopt;
    std::string text(contents, length);
    g_free(contents);
    if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) return std::nullopt;
    return text;
}

std::optional<WalColors> parse_wal_colors(const std::string& text) {
    WalColorsReader reader;
    try {
        // The last argument makes the parse strict, so anything after the top-level value fails;
        // any exception thrown while parsing also gives none.
        if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true)) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::move(reader.result);
}

std::string wal_palette_path() {
    return join_path(cache_folder().value_or("~/.cache"), "wal/colors.json");
}

// A pair of bytes as an unsigned hexadecimal number ("+" and one digit included);
// anything else reads as 0.
int read_channel(std::string_view pair) {
    // One leading '+' is dropped before the digits, so "+f" reads 15; an empty pair reads 0.
    if (pair.starts_with('+')) pair.remove_prefix(1);
    int value = 0;
    for (const char c : pair) {
        const int digit = g_ascii_xdigit_value(c);
        if (digit < 0) return 0;
        value = value * 16 + digit;
    }
    return value;
}

bool is_char_boundary(std::string_view text, std::size_t at) {
    // A UTF-8 continuation byte has the form 10xxxxxx; the end of the text counts as a boundary.
    return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// Bytes [at, at + 2) of the text, or "00" when the text is too short or the pair
// would split a multi-byte character.
std::string_view channel_pair(std::string_view hex, std::size_t at) {
    // Example: "#12345" after the '#' gives "12" and "34", but "00" for blue, since 4 + 2 exceeds
    // its five bytes.
    if (at + 2 > hex.size() || !is_char_boundary(hex, at) || !is_char_boundary(hex, at + 2)) return "00";
    return hex.substr(at, 2);
}

float linearise(int value) {
    const float c = static_cast<float>(value) / 255.0f;
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

}  // namespace

Palette default_palette() {
    return Palette{
        .background = "#1e1e2e",
        .foreground = "#cdd6f4",
        .color0 = "#45475a",
        .color1 = "#f38ba8",
        .color2 = "#a6e3a1",
        .color3 = "#f9e2af",
        .color4 = "#89b4fa",
        .color5 = "#f5c2e7",
        .color6 = "#94e2d5",
        .color7 = "#bac2de",
    };
}

std::string palette_color_or_default(const ColorMap& colors, std::string_view key, std::string_view fallback) {
    // The transparent comparator lets a string_view key be looked up without building a string.
    if (const auto found = colors.find(key); found != colors.end()) return found->second;
    return std::string(fallback);
}

Palette load_wal_palette() {
    Palette palette = default_palette();
    const auto text = read_utf8_file(wal_palette_path());
    if (!text) return palette;
    const auto wal = parse_wal_colors(*text);
    if (!wal) return palette;
    if (wal->special) {
        // Each special field falls back on its own, so a file with only a background keeps the
        // default foreground.
        palette.background = wal->special->background.value_or(palette.background);
        palette.foreground = wal->special->foreground.value_or(palette.foreground);
    }
    // Member pointers pair each key with its field, so one loop fills all eight.
    static constexpr std::pair<std::string_view, std::string Palette::*> numbered[] = {
        {"color0", &Palette::color0}, {"color1", &Palette::color1}, {"color2", &Palette::color2},
        {"color3", &Palette::color3}, {"color4", &Palette::color4}, {"color5", &Palette::color5},
        {"color6", &Palette::color6}, {"color7", &Palette::color7},
    };
    for (const auto& [key, field] : numbered) {
        palette.*field = palette_color_or_default(wal->colors, key, palette.*field);
    }
    return palette;
}

float relative_luminance(std::string_view color) {
    // Every leading '#' is dropped; an empty text or one of only '#' leaves no digits, so every
    // channel is 0 and the luminance is 0.
    const auto start = color.find_first_not_of('#');
    const std::string_view hex = start == std::string_view::npos ? std::string_view{} : color.substr(start);
    const float red = linearise(read_channel(channel_pair(hex, 0)));
    const float green = linearise(read_channel(channel_pair(hex, 2)));
    const float blue = linearise(read_channel(channel_pair(hex, 4)));
    return 0.2126f * red + 0.7152f * green + 0.0722f * blue;
}

std::string_view ink_for(std::string_view background) {
    // Only a luminance strictly above the threshold gives the dark ink: "#ffffff" (luminance 1)
    // gets dark_ink, and "#000000" (0) gets light_ink.
    return relative_luminance(background) > ink_threshold ? dark_ink : light_ink;
}

}  // namespace sorrel
