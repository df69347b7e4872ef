/*
 * Holds the normalizers, each of which rewrites a string in place, and the reader that builds one
 * from the file's JSON. read_normalizer requires a string `type`, wraps the object in Fields,
 * marks `type` read and dispatches, either to a small reader or straight to finished, which runs
 * finish before boxing the object so that an unknown option fails the load. Sequence reads its
 * members by calling read_normalizer again and applies them in order. Most classes walk the text
 * as UTF-8 code points with text::next and rebuild it with text::append.
 */
#include "normalizer.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "pattern.hpp"
#include "precompiled.hpp"
#include "text.hpp"

namespace subword {

namespace {

using NormalizerPtr = std::unique_ptr<Normalizer>;

class BertNormalizer final : public Normalizer {
public:
    BertNormalizer(bool clean, bool chinese, bool strip_accents, bool lower)
        : clean_(clean), chinese_(chinese), strip_accents_(strip_accents), lower_(lower) {}

    void normalize(std::string& s) const override {
        // The ASCII path does the whole job when it applies, because such text has no CJK
        // characters and no marks to strip.
        if (normalize_ascii(s)) return;
        if (clean_ || chinese_) {
            std::string out;
            // The extra 8 bytes leave room for the spaces placed around a few CJK characters; more
            // than that simply reallocates.
            out.reserve(s.size() + 8);
            for (std::size_t i = 0; i < s.size();) {
                char32_t c = text::next(s, i);
                if (clean_) {
                    // Tab, newline and carriage return are exempt from removal, so the whitespace
                    // rule below can map them instead.
                    bool control = c != '\t' && c != '\n' && c != '\r' && text::is_other(c);
                    if (c == 0 || c == 0xFFFD || control) continue;
                    if (text::is_whitespace(c)) c = ' ';
                }
                // Each matching character gets a space on both sides, so two adjacent ones end up
                // separated by two spaces.
                if (chinese_ && text::is_chinese(c)) {
                    out.push_back(' ');
                    text::append(out, c);
                    out.push_back(' ');
                } else {
                    text::append(out, c);
                }
            }
            s = std::move(out);
        }
        if (strip_accents_) {
            // NFD splits accented letters into a base and nonspacing marks, and dropping the marks
            // leaves the base, e.g. U+00E9 becomes U+0065 U+0301 and then just U+0065.
            std::string decomposed = text::normalize(s, text::Form::nfd);
            s.clear();
            for (std::size_t i = 0; i < decomposed.size();) {
                char32_t c = text::next(decomposed, i);
                if (!text::is_nonspacing_mark(c)) text::append(s, c);
            }
        }
        // Lower-casing runs after accent stripping.
        if (lower_) s = text::lowercase(s);
    }

private:
    // ASCII text holds no CJK characters and no marks and is its own NFD, so the whole
    // normalisation is one pass over its bytes; most notes are ASCII.
    bool normalize_ascii(std::string& s) const {
        // A single byte at or above 0x80 sends the text to the general path.
        if (!std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return false;
        std::size_t kept = 0;
        for (char c : s) {
            // This path ignores chinese_ and strip_accents_; ASCII control bytes are dropped,
            // except tab, newline and carriage return, which become spaces.
            if (clean_ && (c < 0x20 || c == 0x7F)) {
                if (c != '\t' && c != '\n' && c != '\r') continue;
                c = ' ';
            }
            if (lower_ && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            // kept never passes the read position, so compacting in place never overwrites a byte
            // that has not been read yet.
            s[kept++] = c;
        }
        s.resize(kept);
        return true;
    }

    bool clean_, chinese_, strip_accents_, lower_;
};

class UnicodeNormalizer final : public Normalizer {
public:
    explicit UnicodeNormalizer(text::Form form) : form_(form) {}
    void normalize(std::string& s) const override { s = text::normalize(s, form_); }

private:
    text::Form form_;
};

class Lowercase final : public Normalizer {
public:
    void normalize(std::string& s) const override { s = text::lowercase(s); }
};

// Unlike BERT's accent stripping, this drops every combining mark, spacing ones too.
class StripAccents final : public Normalizer {
public:
    // There is no decomposition here, so a precomposed accented letter is not a mark and survives
    // unless an NFD step ran earlier.
    void normalize(std::string& s) const override {
        std::string out;
        out.reserve(s.size());
        for (std::size_t i = 0; i < s.size();) {
            char32_t c = text::next(s, i);
            if (!text::is_mark(c)) text::append(out, c);
        }
        s = std::move(out);
    }
};

class Strip final : public Normalizer {
public:
    Strip(bool left, bool right) : left_(left), right_(right) {}
    void normalize(std::string& s) const override {
        std::size_t first = 0;
        std::size_t last = s.size();
        if (left_) {
            // Skips leading whitespace one code point at a time; text that is all whitespace
            // leaves first equal to last and gives an empty result.
            while (first < last) {
                std::size_t i = first;
                if (!text::is_whitespace(text::next(s, i))) break;
                first = i;
            }
        }
        if (right_) {
            while (last > first) {
                std::size_t start = last - 1;
                while (start > first && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
                std::size_t i = start;
                if (!text::is_whitespace(text::next(s, i))) break;
                last = start;
            }
        }
        s = s.substr(first, last - first);
    }

private:
    bool left_, right_;
};

class Replace final : public Normalizer {
public:
    Replace(Pattern pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
    void normalize(std::string& s) const override {
        std::vector<Span> found = pattern_.find_all(s);
        // With no match, s is left exactly as it was and nothing is copied.
        if (found.empty()) return;
        std::string out;
        out.reserve(s.size());
        std::size_t done = 0;
        // The spans are leftmost first and do not overlap, so done only moves forward; pattern
        // "ab" with content "X" on "cabab" gives [1,3) and [3,5) and the result "cXX".
        for (auto [first, last] : found) {
            out.append(s, done, first - done);
            out += content_;
            done = last;
        }
        out.append(s, done);
        s = std::move(out);
    }

private:
    Pattern pattern_;
    std::string content_;
};

class Prepend final : public Normalizer {
public:
    explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
    void normalize(std::string& s) const override {
        // Empty text stays empty, with no prefix.
        if (!s.empty()) s.insert(0, prefix_);
    }

private:
    std::string prefix_;
};

// Control characters go, and a few separators become plain spaces, as NMT systems expect.
class Nmt final : public Normalizer {
public:
    void normalize(std::string& s) const override {
        std::string out;
        out.reserve(s.size());
        for (std::size_t i = 0; i < s.size();) {
            char32_t c = text::next(s, i);
            // These control characters are removed outright.
            if ((c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F ||
                c == 0x8F || c == 0x9F)
                continue;
            // Tab, line feed, form feed, carriage return and the listed separators and format
            // characters all become a plain space.
            if (c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x1680 || (c >= 0x200B && c <= 0x200F) ||
                c == 0x2028 || c == 0x2029 || c == 0x2581 || c == 0xFEFF || c == 0xFFFD)
                c = ' ';
            text::append(out, c);
        }
        s = std::move(out);
    }
};

class Precompiled final : public Normalizer {
public:
    explicit Precompiled(Charsmap map) : map_(std::move(map)) {}
    void normalize(std::string& s) const override { map_.normalize(s); }

private:
    Charsmap map_;
};

class SequenceNormalizer final : public Normalizer {
public:
    explicit SequenceNormalizer(std::vector<NormalizerPtr> parts) : parts_(std::move(parts)) {}
    void normalize(std::string& s) const override {
        // The parts run in file order, each one seeing the previous one's output.
        for (const auto& part : parts_) part->normalize(s);
    }

private:
    std::vector<NormalizerPtr> parts_;
};

template <class T>
Result<NormalizerPtr> finished(Fields& f, T&& made) {
    if (auto done = f.finish(); !done) return std::unexpected(done.error());
    return NormalizerPtr(std::make_unique<T>(std::forward<T>(made)));
}

Result<NormalizerPtr> read_bert(Fields& f) {
    // Each flag defaults to true when absent; all three are read before any check, so every key
    // counts as read.
    auto clean = f.boolean("clean_text", true);
    auto chinese = f.boolean("handle_chinese_chars", true);
    auto lower = f.boolean("lowercase", true);
    if (!clean) return std::unexpected(clean.error());
    if (!chinese) return std::unexpected(chinese.error());
    if (!lower) return std::unexpected(lower.error());
    // When `strip_accents` is absent or null it follows `lowercase`, e.g. lowercase false with no
    // strip_accents means no stripping.
    bool strip = *lower;  // accents follow lower-casing unless the file says otherwise
    if (const Json* v = f.find("strip_accents"); v != nullptr && !v->is_null()) {
        if (!v->is_boolean()) return std::unexpected(f.error("`strip_accents` must be true, false or null"));
        strip = v->get<bool>();
    }
    return finished(f, BertNormalizer(*clean, *chinese, strip, *lower));
}

Result<NormalizerPtr> read_sequence(Fields& f) {
    auto list = f.require("normalizers");
    if (!list) return std::unexpected(list.error());
    if (!(*list)->is_array()) return std::unexpected(f.error("`normalizers` must be an array"));
    std::vector<NormalizerPtr> parts;
    for (const Json& item : **list) {
        auto part = read_normalizer(item);
        if (!part) return std::unexpected(part.error());
        // Null members give nullptr and are skipped rather than stored.
        if (*part) parts.push_back(std::move(*part));
    }
    return finished(f, SequenceNormalizer(std::move(parts)));
}

Result<NormalizerPtr> read_replace(Fields& f) {
    auto raw = f.require("pattern");
    if (!raw) return std::unexpected(raw.error());
    // Pattern::read gets the component label so that its message names this normalizer.
    auto pattern = Pattern::read(**raw, f.what());
    if (!pattern) return std::unexpected(pattern.error());
    auto content = f.string("content");
    if (!content) return std::unexpected(content.error());
    return finished(f, Replace(std::move(*pattern), std::move(*content)));
}

Result<NormalizerPtr> read_precompiled(Fields& f) {
    const Json* raw = f.find("precompiled_charsmap");
    std::string encoded;
    if (raw != nullptr && !raw->is_null()) {
        if (!raw->is_string()) return std::unexpected(f.error("`precompiled_charsmap` must be a base64 string"));
        encoded = raw->get<std::string>();
    }
    // Decode and parse errors are given this component's label.
    auto blob = decode_base64(encoded);
    if (!blob) return std::unexpected(f.error(blob.error()));
    auto map = Charsmap::parse(*blob);
    if (!map) return std::unexpected(f.error(map.error()));
    return finished(f, Precompiled(std::move(*map)));
}

}  // namespace

Result<NormalizerPtr> read_normalizer(const Json& value) {
    // Null means no normalizer, given back as nullptr.
    if (value.is_null()) return NormalizerPtr();
    // Unlike the model, a normalizer's type is never guessed.
    if (!value.is_object() || !value.contains("type") || !value["type"].is_string())
        return std::unexpected("normalizer must be an object with a `type`");
    std::string type = value["type"].get<std::string>();
    auto fields = Fields::of(value, "normalizer `" + type + "`");
    if (!fields) return std::unexpected(fields.error());
    Fields& f = *fields;
    f.find("type");
    if (type == "BertNormalizer") return read_bert(f);
    if (type == "Sequence") return read_sequence(f);
    if (type == "Replace") return read_replace(f);
    if (type == "Precompiled") return read_precompiled(f);
    if (type == "NFC") return finished(f, UnicodeNormalizer(text::Form::nfc));
    if (type == "NFD") return finished(f, UnicodeNormalizer(text::Form::nfd));
    if (type == "NFKC") return finished(f, UnicodeNormalizer(text::Form::nfkc));
    if (type == "NFKD") return finished(f, UnicodeNormalizer(text::Form::nfkd));
    if (type == "Lowercase") return finished(f, Lowercase());
    if (type == "StripAccents") return finished(f, StripAccents());
    if (type == "Nmt") return finished(f, Nmt());
    if (type == "Strip") {
        // Both sides default to true when absent.
        auto left = f.boolean("strip_left", true);
        auto right = f.boolean("strip_right", true);
        if (!left) return std::unexpected(left.error());
        if (!right) return std::unexpected(right.error());
        return finished(f, Strip(*left, *right));
    }
    if (type == "Prepend") {
        auto prefix = f.string("prepend");
        if (!prefix) return std::unexpected(prefix.error());
        return finished(f, Prepend(std::move(*prefix)));
    }
    return std::unexpected("unsupported normalizer type `" + type + "`");
}

}  // namespace subword
