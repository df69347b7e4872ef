/*
 * Builds the pre-tokenizers named by a JSON `type` and runs them on words. Most splitters first
 * turn a word into a list of byte spans, from single-character matches or pattern matches. They
 * then hand the spans to split_on, which cuts the word under one of five behaviours and emits only
 * non-empty pieces. Each reader takes its keys from a Fields object and ends in finished, which
 * runs f.finish before building the object, so an error from finish replaces the result. A
 * sequence feeds every stage's output words into the next stage.
 */
#include "pre_tokenizer.hpp"

#include <algorithm>

#include "byte_level.hpp"
#include "pattern.hpp"
#include "text.hpp"

namespace subword {

namespace {

using PreTokenizerPtr = std::unique_ptr<PreTokenizer>;

// How split_on treats matched spans: dropped, kept as words of their own, joined to the unmatched
// span before or after them, or merged with neighbouring spans of the same kind.
enum class Behavior { removed, isolated, merged_with_previous, merged_with_next, contiguous };

// A byte range of the word being cut, with one flag whose meaning changes between the two phases
// of split_on.
struct Part {
    Span span;
    bool flag;  // first a match, then after folding: to be removed
};

// Cuts word at the given matches the way the reference's split behaviours do.
void split_on(const Word& word, const std::vector<Span>& matches, Behavior behavior, bool invert,
              std::vector<Word>& out) {
    const std::string& s = word.text;
    // Partitions s into alternating unmatched and matched spans in order; this expects matches in
    // increasing order without overlap, since done only moves forward.
    std::vector<Part> parts;
    parts.reserve(matches.size() * 2 + 1);
    std::size_t done = 0;
    for (auto [first, last] : matches) {
        // With invert the flags swap, so the text between matches is treated as the matches.
        if (done != first) parts.push_back({{done, first}, invert});
        parts.push_back({{first, last}, !invert});
        done = last;
    }
    // Adds the tail after the last match; an empty word gets one empty part, which the final loop
    // skips, so an empty word yields nothing.
    if (done != s.size() || s.empty()) parts.push_back({{done, s.size()}, invert});

    std::vector<Part> folded;
    folded.reserve(parts.size());
    switch (behavior) {
        // Removed keeps the match flags, so the final loop drops the matched spans: "a,b" with a
        // match on the comma gives "a" and "b".
        case Behavior::removed: folded = std::move(parts); break;
        case Behavior::isolated:
            // Every span becomes its own word: "a,b" gives "a", "," and "b".
            for (const Part& p : parts) folded.push_back({p.span, false});
            break;
        case Behavior::merged_with_previous: {
            // A match is appended to the span before it, unless the part before was also a match
            // or nothing precedes it: "a,b" gives "a," and "b".
            bool previous = false;
            for (const Part& p : parts) {
                if (p.flag && !previous && !folded.empty()) folded.back().span.second = p.span.second;
                else folded.push_back({p.span, false});
                previous = p.flag;
            }
            break;
        }
        case Behavior::merged_with_next: {
            // Mirrors the previous case by walking backwards and reversing at the end, so a match
            // joins the span after it: "a,b" gives "a" and ",b".
            bool previous = false;
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
                if (it->flag && !previous && !folded.empty()) folded.back().span.first = it->span.first;
                else folded.push_back({it->span, false});
                previous = it->flag;
            }
            std::reverse(folded.begin(), folded.end());
            break;
        }
        case Behavior::contiguous: {
            // Runs of parts with the same flag merge into one word, so "a,,b" with two comma
            // matches gives "a", ",," and "b"; the folded.empty() check lets the first part start
            // a run even though previous starts false.
            bool previous = false;
            for (const Part& p : parts) {
                if (p.flag == previous && !folded.empty()) folded.back().span.second = p.span.second;
                else folded.push_back({p.span, false});
                previous = p.flag;
            }
            break;
        }
    }
    // Flags still set here mark removed matches; empty spans are skipped too. Only a piece
    // starting at byte 0 of a word that was itself at the start keeps at_start.
    for (const Part& p : folded) {
        if (p.flag || p.span.first >= p.span.second) continue;
        out.push_back({s.substr(p.span.first, p.span.second - p.span.first), word.at_start && p.span.first == 0});
    }
}

// One match per character that satisfies the predicate.
std::vector<Span> char_matches(std::string_view s, bool (*pred)(char32_t)) {
    // Each hit is one code point and adjacent hits stay separate spans; the behaviour decides
    // whether to join them. next does no checking, so s must be valid UTF-8.
    std::vector<Span> found;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t first = i;
        if (pred(text::next(s, i))) found.emplace_back(first, i);
    }
    return found;
}

void split_whitespace(const Word& w, std::vector<Word>& out) {
    // Every whitespace code point is cut out and dropped, so a run of spaces leaves no empty
    // words.
    split_on(w, char_matches(w.text, text::is_whitespace), Behavior::removed, false, out);
}

class BertPreTokenizer final : public PreTokenizer {
public:
    // Whitespace ends a word and is dropped; a punctuation character is a word of its
    // own. One pass, where the two splits in turn would build every word twice.
    void split(const Word& w, std::vector<Word>& out) const override {
        const std::string& s = w.text;
        std::size_t start = 0;
        // Emits s[start, end) only when non-empty; at_start holds only for the piece at byte 0.
        auto word_until = [&](std::size_t end) {
            if (start < end) out.push_back({s.substr(start, end - start), w.at_start && start == 0});
        };
        // Example "hi, yo": the comma ends "hi" and is emitted as ","; the space closes an empty
        // word, which word_until skips; "yo" is flushed after the loop.
        for (std::size_t i = 0; i < s.size();) {
            const std::size_t first = i;
            const char32_t c = text::next(s, i);
            const bool punctuation = text::is_punctuation(c);
            if (!punctuation && !text::is_whitespace(c)) continue;
            word_until(first);
            // start is set to the delimiter so that punctuation is emitted alone, then moved past
            // it either way.
            start = first;
            if (punctuation) word_until(i);
            start = i;
        }
        word_until(s.size());
    }
};

// Keeps the matches of \w+|[^\w\s]+ .
class Whitespace final : public PreTokenizer {
public:
    void split(const Word& w, std::vector<Word>& out) const override {
        const std::string& s = w.text;
        for (std::size_t i = 0; i < s.size();) {
            std::size_t first = i;
            char32_t c = text::next(s, i);
            if (text::is_whitespace(c)) continue;
            // A run continues while characters are not whitespace and share the first character's
            // word-or-not class, so "ab!?c d" gives "ab", "!?", "c" and "d".
            bool word = text::is_word(c);
            std::size_t last = i;
            while (last < s.size()) {
                // k is a scratch index, so last only moves past a character that joins the run.
                std::size_t k = last;
                char32_t d = text::next(s, k);
                if (text::is_whitespace(d) || text::is_word(d) != word) break;
                last = k;
            }
            out.push_back({s.substr(first, last - first), w.at_start && first == 0});
            i = last;
        }
    }
};

class WhitespaceSplit final : public PreTokenizer {
public:
    // Splits on whitespace only; punctuation stays inside the words.
    void split(const Word& w, std::vector<Word>& out) const override { split_whitespace(w, out); }
};

class Punctuation final : public PreTokenizer {
public:
    explicit Punctuation(Behavior behavior) : behavior_(behavior) {}
    void split(const Word& w, std::vector<Word>& out) const override {
        split_on(w, char_matches(w.text, text::is_punctuation), behavior_, false, out);
    }

private:
    Behavior behavior_;
};

class Digits final : public PreTokenizer {
public:
    explicit Digits(bool individual) : individual_(individual) {}
    void split(const Word& w, std::vector<Word>& out) const override {
        // individual puts every digit in its own word, otherwise a run of digits stays whole:
        // "ab123" gives "ab", "1", "2", "3" or "ab", "123".
        split_on(w, char_matches(w.text, text::is_numeric),
                 individual_ ? Behavior::isolated : Behavior::contiguous, false, out);
    }

private:
    bool individual_;
};

class Split final : public PreTokenizer {
public:
    Split(Pattern pattern, Behavior behavior, bool invert)
        : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
    void split(const Word& w, std::vector<Word>& out) const override {
        // With invert_ set, split_on treats the text between the pattern's matches as the matches.
        split_on(w, pattern_.find_all(w.text), behavior_, invert_, out);
    }

private:
    Pattern pattern_;
    Behavior behavior_;
    bool invert_;
};

class CharDelimiterSplit final : public PreTokenizer {
public:
    explicit CharDelimiterSplit(std::string delimiter) : delimiter_(std::move(delimiter)) {}
    void split(const Word& w, std::vector<Word>& out) const override {
        // Builds a literal pattern from the delimiter on each call and drops every occurrence.
        split_on(w, Pattern::literal(delimiter_).find_all(w.text), Behavior::removed, false, out);
    }

private:
    std::string delimiter_;
};

enum class PrependScheme { always, first, never };

class Metaspace final : public PreTokenizer {
public:
    Metaspace(std::string replacement, PrependScheme scheme, bool split)
        : replacement_(std::move(replacement)), scheme_(scheme), split_(split) {}
    void split(const Word& w, std::vector<Word>& out) const override {
        // The result inherits at_start, so the `first` scheme can tell whether this word opens its
        // sequence.
        Word replaced{{}, w.at_start};
        replaced.text.reserve(w.text.size() + 8);
        for (char c : w.text) {
            // Each space byte becomes the whole replacement string.
            if (c == ' ') replaced.text += replacement_;
            else replaced.text.push_back(c);
        }
        bool prepend = scheme_ == PrependScheme::always || (scheme_ == PrependScheme::first && w.at_start);
        // Skips prepending when the text already starts with the replacement, so a leading space
        // is not doubled.
        if (prepend && !replaced.text.starts_with(replacement_)) replaced.text.insert(0, replacement_);
        if (!split_) {
            if (!replaced.text.empty()) out.push_back(std::move(replaced));
            return;
        }
        // Merging each replacement with the text after it makes it a word prefix: with replacement
        // "_", "hi yo" under `always` becomes "_hi_yo" and splits into "_hi" and "_yo".
        split_on(replaced, Pattern::literal(replacement_).find_all(replaced.text), Behavior::merged_with_next, false,
                 out);
    }

private:
    std::string replacement_;
    PrependScheme scheme_;
    bool split_;
};

class ByteLevel final : public PreTokenizer {
public:
    ByteLevel(bool prefix_space, bool use_regex) : prefix_space_(prefix_space), use_regex_(use_regex) {}
    void split(const Word& w, std::vector<Word>& out) const override {
        Word spaced{{}, w.at_start};
        // A space is added only when the text does not already begin with one.
        if (prefix_space_ && !w.text.starts_with(' ')) spaced.text.push_back(' ');
        spaced.text.append(w.text);
        // Notes where this call's words begin in out, because out may already hold earlier words
        // that must not be encoded again.
        std::size_t first = out.size();
        // Isolated keeps both the matches and the gaps between them, so no byte is lost.
        if (use_regex_) split_on(spaced, byte_level::word_matches(spaced.text), Behavior::isolated, false, out);
        else if (!spaced.text.empty()) out.push_back(std::move(spaced));
        // Words are byte-encoded only after splitting, so the matching sees the raw text.
        for (std::size_t k = first; k < out.size(); ++k) out[k].text = byte_level::encode(out[k].text);
    }

private:
    bool prefix_space_, use_regex_;
};

class SequencePreTokenizer final : public PreTokenizer {
public:
    explicit SequencePreTokenizer(std::vector<PreTokenizerPtr> parts) : parts_(std::move(parts)) {}
    void split(const Word& w, std::vector<Word>& out) const override {
        // Each stage splits every word from the previous stage; swapping reuses both buffers. With
        // no stages the word is copied through unchanged.
        std::vector<Word> current{w};
        std::vector<Word> next;
        for (const auto& part : parts_) {
            next.clear();
            for (const Word& each : current) part->split(each, next);
            std::swap(current, next);
        }
        for (Word& each : current) out.push_back(std::move(each));
    }

private:
    std::vector<PreTokenizerPtr> parts_;
};

template <class T>
Result<PreTokenizerPtr> finished(Fields& f, T&& made) {
    // finish runs before the object is built, and any error it reports is returned in place of the
    // pre-tokenizer; made is moved into a new heap object.
    if (auto done = f.finish(); !done) return std::unexpected(done.error());
    return PreTokenizerPtr(std::make_unique<T>(std::forward<T>(made)));
}

// A missing key gives fallback. The five accepted names map to Behavior, and anything else,
// including a non-string, is an error that quotes the value.
Result<Behavior> read_behavior(Fields& f, Behavior fallback) {
    const Json* v = f.find("behavior");
    if (v == nullptr) return fallback;
    std::string name = v->is_string() ? v->get<std::string>() : std::string();
    if (name == "Removed") return Behavior::removed;
    if (name == "Isolated") return Behavior::isolated;
    if (name == "MergedWithPrevious") return Behavior::merged_with_previous;
    if (name == "MergedWithNext") return Behavior::merged_with_next;
    if (name == "Contiguous") return Behavior::contiguous;
    return std::unexpected("unsupported " + f.what() + " behavior `" + (v->is_string() ? name : v->dump()) + "`");
}

Result<std::string> read_single_char(Fields& f, std::string_view key) {
    auto s = f.string(key);
    if (!s) return s;
    std::size_t i = 0;
    // Accepts exactly one UTF-8 code point: the comma expression decodes one character and then
    // compares i with the size, so "ab" stops at 1 and fails. An empty string is rejected before
    // next could read past it.
    if (s->empty() || (text::next(*s, i), i != s->size()))
        return std::unexpected(f.error(cat({"`", key, "` must be one character"})));
    return s;
}

Result<PreTokenizerPtr> read_split(Fields& f) {
    auto raw = f.require("pattern");
    if (!raw) return std::unexpected(raw.error());
    auto pattern = Pattern::read(**raw, f.what());
    if (!pattern) return std::unexpected(pattern.error());
    // Unlike Punctuation, Split requires the key, so the fallback passed below is never used here.
    if (f.find("behavior") == nullptr) return std::unexpected(f.error("missing `behavior`"));
    auto behavior = read_behavior(f, Behavior::removed);
    if (!behavior) return std::unexpected(behavior.error());
    auto invert = f.boolean("invert", false);
    if (!invert) return std::unexpected(invert.error());
    return finished(f, Split(std::move(*pattern), *behavior, *invert));
}

Result<PreTokenizerPtr> read_metaspace(Fields& f) {
    auto replacement = read_single_char(f, "replacement");
    if (!replacement) return std::unexpected(replacement.error());
    PrependScheme scheme = PrependScheme::always;
    // The legacy boolean picks always or never; a prepend_scheme key read afterwards overrides it,
    // and with neither key the scheme stays always.
    if (const Json* legacy = f.find("add_prefix_space"); legacy != nullptr) {
        if (!legacy->is_boolean()) return std::unexpected(f.error("`add_prefix_space` must be true or false"));
        scheme = legacy->get<bool>() ? PrependScheme::always : PrependScheme::never;
    }
    if (const Json* v = f.find("prepend_scheme"); v != nullptr) {
        // A non-string value is compared by its JSON dump, so it never equals a name and reaches
        // the error.
        std::string name = v->is_string() ? v->get<std::string>() : v->dump();
        if (name == "always") scheme = PrependScheme::always;
        else if (name == "first") scheme = PrependScheme::first;
        else if (name == "never") scheme = PrependScheme::never;
        else return std::unexpected("unsupported " + f.what() + " prepend_scheme `" + name + "`");
    }
    // The value is ignored; the call is made only for its effect on f.
    f.find("str_rep");  // older files repeat the replacement here
    auto split = f.boolean("split", true);
    if (!split) return std::unexpected(split.error());
    return finished(f, Metaspace(std::move(*replacement), scheme, *split));
}

Result<PreTokenizerPtr> read_sequence(Fields& f) {
    auto list = f.require("pretokenizers");
    if (!list) return std::unexpected(list.error());
    if (!(*list)->is_array()) return std::unexpected(f.error("`pretokenizers` must be an array"));
    std::vector<PreTokenizerPtr> parts;
    for (const Json& item : **list) {
        // Entries go through the public reader, so sequences can nest.
        auto part = read_pre_tokenizer(item);
        if (!part) return std::unexpected(part.error());
        // Null entries read as nullptr and are left out.
        if (*part) parts.push_back(std::move(*part));
    }
    return finished(f, SequencePreTokenizer(std::move(parts)));
}

}  // namespace

Result<PreTokenizerPtr> read_pre_tokenizer(const Json& value) {
    // Null gives an empty pointer, meaning no pre-tokenizer; otherwise the object needs a string
    // `type` that selects the reader, and an unknown type is an error.
    if (value.is_null()) return PreTokenizerPtr();
    if (!value.is_object() || !value.contains("type") || !value["type"].is_string())
        return std::unexpected("pre_tokenizer must be an object with a `type`");
    std::string type = value["type"].get<std::string>();
    auto fields = Fields::of(value, "pre_tokenizer `" + type + "`");
    if (!fields) return std::unexpected(fields.error());
    Fields& f = *fields;
    // Made only for its effect on f, since the type was already taken from value directly.
    f.find("type");
    if (type == "BertPreTokenizer") return finished(f, BertPreTokenizer());
    if (type == "Whitespace") return finished(f, Whitespace());
    if (type == "WhitespaceSplit") return finished(f, WhitespaceSplit());
    if (type == "Split") return read_split(f);
    if (type == "Metaspace") return read_metaspace(f);
    if (type == "Sequence") return read_sequence(f);
    if (type == "Punctuation") {
        // Punctuation defaults to isolated when no behavior is given.
        auto behavior = read_behavior(f, Behavior::isolated);
        if (!behavior) return std::unexpected(behavior.error());
        return finished(f, Punctuation(*behavior));
    }
    if (type == "Digits") {
        auto individual = f.boolean("individual_digits", false);
        if (!individual) return std::unexpected(individual.error());
        return finished(f, Digits(*individual));
    }
    if (type == "CharDelimiterSplit") {
        auto delimiter = read_single_char(f, "delimiter");
        if (!delimiter) return std::unexpected(delimiter.error());
        return finished(f, CharDelimiterSplit(std::move(*delimiter)));
    }
    if (type == "ByteLevel") {
        auto prefix = f.boolean("add_prefix_space", true);
        auto trim = f.boolean("trim_offsets", true);  // offsets only: no effect on ids
        auto regex = f.boolean("use_regex", true);
        // All three keys are read before any error is returned; trim_offsets is validated but
        // never passed on.
        if (!prefix) return std::unexpected(prefix.error());
        if (!trim) return std::unexpected(trim.error());
        if (!regex) return std::unexpected(regex.error());
        return finished(f, ByteLevel(*prefix, *regex));
    }
    return std::unexpected("unsupported pre_tokenizer type `" + type + "`");
}

}  // namespace subword
