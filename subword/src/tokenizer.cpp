/*
 * Loads a tokenizer from a JSON description, read from a file or a string, and turns text or text
 * pairs into token ids, type ids and attention masks. from_json checks the top-level keys and then
 * builds each stage into an Impl owned by the Tokenizer: normalizer, pre-tokenizer, model,
 * post-processor, added vocabulary, then the truncation and padding options. The added vocabulary
 * is built from the model and the normalizer, so it is read after both. encode_one splits text
 * around added tokens, pre-tokenizes the rest and feeds each word to the model. combine_pair
 * truncates the two id sequences, leaving room for special tokens, lets the post-processor insert
 * them, concatenates the parts, sets the mask and pads.
 */
#include <subword/tokenizer.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "added_vocabulary.hpp"
#include "document.hpp"
#include "fields.hpp"
#include "model.hpp"
#include "normalizer.hpp"
#include "post_processor.hpp"
#include "pre_tokenizer.hpp"
#include "text.hpp"

namespace subword {

namespace {

enum class Direction { left, right };
enum class Strategy { longest_first, only_first, only_second };

// Truncation settings. max_length is the budget for the whole encoding, special tokens included;
// combine_pair subtracts their count before truncating. stride is never used to build overflow
// windows here; it is read only so that check_stride can reject a stride that would not fit.
struct Truncation {
    std::size_t max_length = 0;
    std::size_t stride = 0;
    Strategy strategy = Strategy::longest_first;
    Direction direction = Direction::right;
};

// Padding settings. The target is the fixed length when one is given, otherwise the encoding's own
// length, then rounded up to multiple_of. Pad positions take pad_id and pad_type_id and get mask
// 0.
struct Padding {
    std::optional<std::size_t> fixed;  // none: pad to the longest, which for one pair is itself
    std::optional<std::size_t> multiple_of;
    std::uint32_t pad_id = 0;
    std::uint32_t pad_type_id = 0;
    Direction direction = Direction::right;
};

// A missing key means Right. Only the exact strings "Right" and "Left" are accepted; any other
// value, string or not, is quoted in the error.
Result<Direction> read_direction(Fields& f) {
    const Json* v = f.find("direction");
    if (v == nullptr) return Direction::right;
    if (v->is_string() && v->get<std::string>() == "Right") return Direction::right;
    if (v->is_string() && v->get<std::string>() == "Left") return Direction::left;
    return std::unexpected("unsupported " + f.what() + " direction `" + (v->is_string() ? v->get<std::string>() : v->dump()) + "`");
}

// JSON null means no truncation at all, which is a success with an empty optional rather than an
// error. max_length is required; stride defaults to 0 and strategy to LongestFirst.
Result<std::optional<Truncation>> read_truncation(const Json& value) {
    if (value.is_null()) return std::optional<Truncation>();
    auto f = Fields::of(value, "truncation");
    if (!f) return std::unexpected(f.error());
    Truncation t;
    auto max_length = f->count("max_length");
    if (!max_length) return std::unexpected(max_length.error());
    t.max_length = *max_length;
    if (f->find("stride") != nullptr) {
        auto stride = f->count("stride");
        if (!stride) return std::unexpected(stride.error());
        t.stride = *stride;
    }
    if (const Json* s = f->find("strategy"); s != nullptr) {
        // A strategy that is not a string is dumped as JSON so that the error message can quote
        // it.
        std::string name = s->is_string() ? s->get<std::string>() : s->dump();
        if (name == "LongestFirst") t.strategy = Strategy::longest_first;
        else if (name == "OnlyFirst") t.strategy = Strategy::only_first;
        else if (name == "OnlySecond") t.strategy = Strategy::only_second;
        else return std::unexpected("unsupported truncation strategy `" + name + "`");
    }
    auto direction = read_direction(*f);
    if (!direction) return std::unexpected(direction.error());
    t.direction = *direction;
    if (auto done = f->finish(); !done) return std::unexpected(done.error());
    return std::optional<Truncation>(t);
}

// JSON null disables padding. Every key is optional: with no strategy the default is BatchLongest,
// which leaves fixed empty, so a single pair is padded only up to a multiple_of boundary.
Result<std::optional<Padding>> read_padding(const Json& value) {
    if (value.is_null()) return std::optional<Padding>();
    auto f = Fields::of(value, "padding");
    if (!f) return std::unexpected(f.error());
    Padding p;
    if (const Json* s = f->find("strategy"); s != nullptr) {
        // Fixed is accepted only as an object whose single key is "Fixed" and whose value is an
        // unsigned number, for example {"Fixed": 128}.
        if (s->is_object() && s->size() == 1 && s->contains("Fixed") && (*s)["Fixed"].is_number_unsigned()) {
            p.fixed = (*s)["Fixed"].get<std::size_t>();
        } else if (!(s->is_string() && s->get<std::string>() == "BatchLongest")) {
            return std::unexpected("unsupported padding strategy `" + (s->is_string() ? s->get<std::string>() : s->dump()) + "`");
        }
    }
    auto multiple = f->optional_count("pad_to_multiple_of");
    if (!multiple) return std::unexpected(multiple.error());
    if (*multiple) p.multiple_of = **multiple;
    // Each key is paired with the field it fills, so both ids go through one read path. An absent
    // key leaves its field at 0.
    for (auto [key, target] : {std::pair{"pad_id", &p.pad_id}, std::pair{"pad_type_id", &p.pad_type_id}}) {
        if (const Json* v = f->find(key); v != nullptr) {
            auto id = read_id(*v, std::string("padding: `") + key + "`");
            if (!id) return std::unexpected(id.error());
            *target = *id;
        }
    }
    // pad_token is only type-checked and then thrown away; padding inserts pad_id, never this
    // string.
    if (auto token = f->optional_string("pad_token"); !token) return std::unexpected(token.error());
    auto direction = read_direction(*f);
    if (!direction) return std::unexpected(direction.error());
    p.direction = *direction;
    if (auto done = f->finish(); !done) return std::unexpected(done.error());
    return std::optional<Padding>(p);
}

// Asking for a length at or above the current size does nothing. Right keeps the first length
// entries and left keeps the last ones. ids and type_ids are cut together, so they stay the same
// length.
void truncate(Sequence& s, std::size_t length, Direction direction) {
    if (length >= s.ids.size()) return;
    if (direction == Direction::right) {
        s.ids.resize(length);
        s.type_ids.resize(length);
    } else {
        std::size_t drop = s.ids.size() - length;
        s.ids.erase(s.ids.begin(), s.ids.begin() + static_cast<std::ptrdiff_t>(drop));
        s.type_ids.erase(s.type_ids.begin(), s.type_ids.begin() + static_cast<std::ptrdiff_t>(drop));
    }
}

// Fails only when the sequence is really being cut, to a nonzero length, and the stride is not
// smaller than that length. For example, stride 2 with a cut from 5 to 2 fails, and stride 1 with
// the same cut passes.
Status check_stride(std::size_t length, std::size_t current, const Truncation& t) {
    // The reference keeps windows of overflow that overlap by `stride`; that needs room.
    if (length > 0 && length < current && t.stride >= length)
        return std::unexpected("truncation stride " + std::to_string(t.stride) + " must be less than the length " +
                               std::to_string(length) + " it truncates to");
    return {};
}

// Fits the two sequences into max_length, which here already excludes special tokens. A max_length
// of 0 empties both. A strategy that is not LongestFirst cuts only the sequence it names and fails
// if that sequence alone cannot absorb the excess.
Status truncate_pair(Sequence& a, Sequence& b, const Truncation& t, std::size_t max_length) {
    if (max_length == 0) {
        truncate(a, 0, t.direction);
        truncate(b, 0, t.direction);
        return {};
    }
    std::size_t total = a.ids.size() + b.ids.size();
    if (total <= max_length) return {};
    std::size_t to_remove = total - max_length;
    // n1 is the shorter length, and the longer one gets whatever room the shorter leaves. Example:
    // a=10, b=3, max 8 gives a=5, b=3. If both are too long, the budget is split evenly and the
    // odd unit goes to the longer sequence. Example: a=10, b=9, max 7 gives a=4, b=3.
    if (t.strategy == Strategy::longest_first) {
        std::size_t n1 = a.ids.size();
        std::size_t n2 = b.ids.size();
        bool swapped = n1 > n2;
        if (swapped) std::swap(n1, n2);
        // When the shorter sequence alone exceeds max_length, n2 is set to n1 so that the sum
        // overflows and the even split below is used.
        n2 = n1 > max_length ? n1 : std::max(n1, max_length - n1);
        if (n1 + n2 > max_length) {
            n1 = max_length / 2;
            n2 = n1 + max_length % 2;
        }
        if (swapped) std::swap(n1, n2);
        if (auto ok = check_stride(n1, a.ids.size(), t); !ok) return ok;
        if (auto ok = check_stride(n2, b.ids.size(), t); !ok) return ok;
        truncate(a, n1, t.direction);
        truncate(b, n2, t.direction);
        return {};
    }
    Sequence& target = t.strategy == Strategy::only_first ? a : b;
    // Equal length also fails, because the cut would leave the target empty. Example: a=5, b=4,
    // max 6 with OnlyFirst removes 3 and leaves a=2; with a=3 it would fail.
    if (target.ids.size() <= to_remove)
        return std::unexpected("truncation: the sequence to truncate is too short to respect max_length " +
                               std::to_string(max_length));
    std::size_t length = target.ids.size() - to_remove;
    if (auto ok = check_stride(length, target.ids.size(), t); !ok) return ok;
    truncate(target, length, t.direction);
    return {};
}

// Padding only adds entries. A fixed length shorter than the encoding leaves it as it is, and the
// encoding is never cut here.
void pad(Encoding& e, const Padding& p) {
    std::size_t length = p.fixed.value_or(e.ids.size());
    // Rounds up to the next multiple, for example 13 ids with multiple_of 8 gives 16, so 3 pad
    // entries. A multiple_of of 0 is ignored.
    if (p.multiple_of && *p.multiple_of > 0 && length % *p.multiple_of != 0)
        length += *p.multiple_of - length % *p.multiple_of;
    if (length <= e.ids.size()) return;
    std::size_t n = length - e.ids.size();
    // Right padding appends and left padding inserts at the front. All three vectors use the same
    // side, so they stay aligned.
    auto at = [&](std::vector<std::uint32_t>& v) { return p.direction == Direction::right ? v.end() : v.begin(); };
    e.ids.insert(at(e.ids), n, p.pad_id);
    e.type_ids.insert(at(e.type_ids), n, p.pad_type_id);
    e.attention_mask.insert(at(e.attention_mask), n, 0);
}

// The only keys allowed at the top level of the tokenizer document.
const std::initializer_list<std::string_view> top_level_keys = {
    "version", "truncation", "padding", "added_tokens", "normalizer", "pre_tokenizer", "model", "post_processor", "decoder"};

}  // namespace

// Built only by from_json, which always sets model. The normalizer, pre-tokenizer and
// post-processor may be null, and each use checks for that.
struct Tokenizer::Impl {
    std::unique_ptr<Normalizer> normalizer;
    std::unique_ptr<PreTokenizer> pre_tokenizer;
    ModelPtr model;
    std::unique_ptr<PostProcessor> post_processor;
    AddedVocabulary added;
    std::optional<Truncation> truncation;
    std::optional<Padding> padding;

    // Produces ids only, with no type ids, special tokens, truncation or padding. Pieces that
    // carry an id are added tokens and are emitted as they are. Every other piece is pre-tokenized
    // and each of its words goes through the model, appending to s.ids. The first model error
    // aborts the whole text.
    Result<Tokens> encode_one(std::string_view text) const {
        Tokens s;
        std::vector<Word> words;
        for (Piece& piece : added.extract(text, normalizer.get())) {
            if (piece.id) {
                s.ids.push_back(*piece.id);
                continue;
            }
            // words is reused across pieces to keep its storage, so it must be cleared before the
            // next split.
            words.clear();
            Word whole{std::move(piece.text), piece.at_start};
            if (pre_tokenizer) pre_tokenizer->split(whole, words);
            else words.push_back(std::move(whole));
            for (const Word& w : words) {
                // Empty words are skipped because the model is never asked to tokenize an empty
                // string.
                if (w.text.empty()) continue;
                if (auto done = model->tokenize(w.text, s.ids); !done) return std::unexpected(done.error());
            }
        }
        return s;
    }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

// The file is read in binary mode so that its bytes reach the JSON reader unchanged. errno is
// captured right after the failure, before strerror or string building can overwrite it.
Result<Tokenizer> Tokenizer::from_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        int code = errno;
        return std::unexpected(path + ": " + std::strerror(code) + " (os error " + std::to_string(code) + ")");
    }
    std::ostringstream content;
    content << in.rdbuf();
    // bad() flags a read failure; reaching the end of the file is not an error.
    if (in.bad()) {
        int code = errno;
        return std::unexpected(path + ": " + std::strerror(code) + " (os error " + std::to_string(code) + ")");
    }
    auto loaded = from_json(content.str());
    // Errors from parsing are prefixed with the path so that the message names the file.
    if (!loaded) return std::unexpected(path + ": " + loaded.error());
    return loaded;
}

// read_document yields the JSON tree plus tables parsed alongside it, and those tables are passed
// to the model reader. Each stage reader receives JSON null for an absent key and decides on its
// own what that means.
Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
    auto read = read_document(text);
    if (!read) return std::unexpected(read.error());
    const Json& doc = read->tree;
    auto fields = Fields::of(doc, "tokenizer");
    if (!fields) return std::unexpected(fields.error());
    // A shared null value, so that part can return a reference even when the key is absent.
    static const Json null_value;
    auto part = [&](std::string_view key) -> const Json& {
        const Json* v = fields->find(key);
        return v == nullptr ? null_value : *v;
    };
    // Every allowed key is looked up before finish, so finish sees them as consumed; the stages
    // below look them up again as needed.
    for (std::string_view key : top_level_keys) part(key);
    if (auto done = fields->finish(); !done) return std::unexpected(done.error());

    auto impl = std::make_unique<Impl>();
    auto normalizer = read_normalizer(part("normalizer"));
    if (!normalizer) return std::unexpected(normalizer.error());
    impl->normalizer = std::move(*normalizer);
    auto pre_tokenizer = read_pre_tokenizer(part("pre_tokenizer"));
    if (!pre_tokenizer) return std::unexpected(pre_tokenizer.error());
    impl->pre_tokenizer = std::move(*pre_tokenizer);
    // part would turn a missing model into null, so its absence is reported here explicitly.
    // Unlike the other stages, the model is required.
    if (!doc.contains("model")) return std::unexpected("tokenizer: missing `model`");
    auto model = read_model(part("model"), read->tables);
    if (!model) return std::unexpected(model.error());
    impl->model = std::move(*model);
    auto post_processor = read_post_processor(part("post_processor"));
    if (!post_processor) return std::unexpected(post_processor.error());
    impl->post_processor = std::move(*post_processor);
    // Needs the model already built and the normalizer already set, which is why it comes after
    // both.
    auto added = AddedVocabulary::read(part("added_tokens"), *impl->model, impl->normalizer.get());
    if (!added) return std::unexpected(added.error());
    impl->added = std::move(*added);
    auto truncation = read_truncation(part("truncation"));
    if (!truncation) return std::unexpected(truncation.error());
    impl->truncation = *truncation;
    auto padding = read_padding(part("padding"));
    if (!padding) return std::unexpected(padding.error());
    impl->padding = *padding;
    return Tokenizer(std::move(impl));
}

// Both texts are checked for UTF-8 here, once, before any stage decodes them. The first error,
// from either text, is returned.
Result<Encoding> Tokenizer::encode_pair(std::string_view first, std::string_view second,
                                        bool add_special_tokens) const {
    if (!text::valid_utf8(first) || !text::valid_utf8(second)) return std::unexpected("the text is not valid UTF-8");
    auto a = impl_->encode_one(first);
    if (!a) return std::unexpected(a.error());
    auto b = impl_->encode_one(second);
    if (!b) return std::unexpected(b.error());
    return combine_pair(*a, *b, add_special_tokens);
}

// Returns only the ids from encode_one. Special tokens, truncation and padding apply only on the
// pair path.
Result<Tokens> Tokenizer::encode_text(std::string_view text) const {
    if (!text::valid_utf8(text)) return std::unexpected("the text is not valid UTF-8");
    return impl_->encode_one(text);
}

// Type ids are 0 for the first sequence and 1 for the second before post-processing.
Result<Encoding> Tokenizer::combine_pair(const Tokens& first, const Tokens& second, bool add_special_tokens) const {
    Sequence a{first.ids, std::vector<std::uint32_t>(first.ids.size(), 0)};
    Sequence b{second.ids, std::vector<std::uint32_t>(second.ids.size(), 1)};
    if (const auto& t = impl_->truncation) {
        // added_tokens(true) is the number of special tokens the post-processor adds for a pair.
        // That room is reserved only when special tokens will really be added. Example: max_length
        // 10 with 3 special tokens leaves 7 for text.
        std::size_t added = impl_->post_processor ? impl_->post_processor->added_tokens(true) : 0;
        std::size_t max_length = t->max_length;
        if (add_special_tokens && added > 0) {
            if (max_length < added)
                return std::unexpected("truncation max_length " + std::to_string(max_length) + " leaves no room for the " +
                                       std::to_string(added) + " special tokens");
            max_length -= added;
        }
        if (auto done = truncate_pair(a, b, *t, max_length); !done) return std::unexpected(done.error());
    }

    std::vector<Sequence> parts;  // not a braced list, which would copy both
    parts.reserve(2);
    parts.push_back(std::move(a));
    parts.push_back(std::move(b));
    // The post-processor may insert special tokens and rewrite type ids, and it returns the parts
    // to concatenate.
    if (impl_->post_processor) parts = impl_->post_processor->process(std::move(parts), add_special_tokens);
    Encoding e;
    std::size_t length = 0;
    for (const Sequence& s : parts) length += s.ids.size();
    e.ids.reserve(length);
    e.type_ids.reserve(length);
    for (Sequence& s : parts) {
        e.ids.insert(e.ids.end(), s.ids.begin(), s.ids.end());
        e.type_ids.insert(e.type_ids.end(), s.type_ids.begin(), s.type_ids.end());
    }
    // Every real token, special ones included, gets mask 1. Only padding, applied next, adds
    // zeros.
    e.attention_mask.assign(e.ids.size(), 1);
    if (impl_->padding) pad(e, *impl_->padding);
    return e;
}

}  // namespace subword
