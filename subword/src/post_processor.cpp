/*
 * Post-processors add special tokens around already encoded sequences. Each takes the parts, A and
 * optionally B, each with ids and matching type ids, and returns a new list; with add false no
 * special tokens are inserted, though some processors still rewrite type ids. added_tokens reports
 * how many ids adding would insert, for a single input or a pair. read_post_processor builds one
 * from the file's JSON, and TemplateProcessing resolves its special tokens to ids when it is
 * loaded, so processing needs no look-ups.
 */
#include "post_processor.hpp"

#include <array>
#include <map>

namespace subword {

namespace {

using PostProcessorPtr = std::unique_ptr<PostProcessor>;

// The ids and type ids of s are copied unchanged; only the two added tokens get before_type and
// after_type.
Sequence wrapped(std::uint32_t before, const Sequence& s, std::uint32_t after, std::uint32_t before_type,
                 std::uint32_t after_type) {
    Sequence out;
    out.ids.reserve(s.ids.size() + 2);
    out.ids.push_back(before);
    out.ids.insert(out.ids.end(), s.ids.begin(), s.ids.end());
    out.ids.push_back(after);
    out.type_ids.push_back(before_type);
    out.type_ids.insert(out.type_ids.end(), s.type_ids.begin(), s.type_ids.end());
    out.type_ids.push_back(after_type);
    return out;
}

Sequence followed(const Sequence& s, std::uint32_t after, std::uint32_t after_type) {
    Sequence out = s;
    out.ids.push_back(after);
    out.type_ids.push_back(after_type);
    return out;
}

// [CLS] A [SEP] B [SEP]; after another processor every further part is a B.
class BertProcessing final : public PostProcessor {
public:
    BertProcessing(std::uint32_t cls, std::uint32_t sep) : cls_(cls), sep_(sep) {}
    // A single input gets CLS and SEP, which is 2; a pair adds one more SEP, which is 3.
    std::size_t added_tokens(bool pair) const override { return pair ? 3 : 2; }
    std::vector<Sequence> process(std::vector<Sequence> parts, bool add) const override {
        // Without add the parts come back untouched, type ids included.
        if (!add) return parts;
        // parts[0] is read without a check, so at least one part must be passed.
        std::vector<Sequence> out{wrapped(cls_, parts[0], sep_, 0, 0)};
        // Each later part gets a trailing SEP of type 1; its own type ids are kept as they came
        // in.
        for (std::size_t i = 1; i < parts.size(); ++i) out.push_back(followed(parts[i], sep_, 1));
        return out;
    }

private:
    std::uint32_t cls_, sep_;
};

// <s> A </s> </s> B </s>, every type id 0 (RoBERTa has no segment embeddings); after
// another processor every further part is a B.
class RobertaProcessing final : public PostProcessor {
public:
    RobertaProcessing(std::uint32_t cls, std::uint32_t sep) : cls_(cls), sep_(sep) {}
    // A single input gets <s> and </s>, which is 2; a pair adds </s> and </s> around B, which is
    // 4.
    std::size_t added_tokens(bool pair) const override { return pair ? 4 : 2; }
    std::vector<Sequence> process(std::vector<Sequence> parts, bool add) const override {
        // Type ids are zeroed before the add check, so even without special tokens every type id
        // comes out as 0.
        for (Sequence& s : parts) s.type_ids.assign(s.ids.size(), 0);
        if (!add) return parts;
        std::vector<Sequence> out{wrapped(cls_, parts[0], sep_, 0, 0)};
        for (std::size_t i = 1; i < parts.size(); ++i) out.push_back(wrapped(sep_, parts[i], sep_, 0, 0));
        return out;
    }

private:
    std::uint32_t cls_, sep_;
};

// Trims offsets only, which leaves ids alone.
class ByteLevelProcessing final : public PostProcessor {
public:
    std::size_t added_tokens(bool) const override { return 0; }
    std::vector<Sequence> process(std::vector<Sequence> parts, bool) const override { return parts; }
};

struct TemplatePiece {
    bool is_sequence;
    std::size_t sequence;       // 0 for $A, 1 for $B
    std::string special;        // the special token's key otherwise
    std::uint32_t type_id;
};

class TemplateProcessing final : public PostProcessor {
public:
    TemplateProcessing(const std::vector<TemplatePiece>& single, const std::vector<TemplatePiece>& pair,
                       const std::map<std::string, std::vector<std::uint32_t>>& specials)
        : single_(resolved(single, specials)), pair_(resolved(pair, specials)) {}

    // Counts the ids of the template's special tokens; a token may hold several ids.
    std::size_t added_tokens(bool pair) const override { return (pair ? pair_ : single_).added; }

    std::vector<Sequence> process(std::vector<Sequence> parts, bool add) const override {
        // More than one part selects the pair template.
        const Template& t = parts.size() > 1 ? pair_ : single_;
        std::vector<Sequence> out;
        out.reserve(t.pieces.size());
        for (const Piece& p : t.pieces) {
            if (p.is_sequence) {
                // A sequence piece for a part that was not given is skipped, e.g. $B when the
                // input is a single part.
                if (p.sequence >= parts.size()) continue;
                // A part used once is moved; if a template names it twice, moving would leave the
                // second use empty, so every use copies instead.
                Sequence& s = t.sequence_repeats ? out.emplace_back(parts[p.sequence])
                                                 : out.emplace_back(std::move(parts[p.sequence]));
                // The piece's type id replaces every type id the sequence had.
                s.type_ids.assign(s.ids.size(), p.type_id);
            } else if (add) {
                out.push_back(p.special);
            }
        }
        return out;
    }

private:
    // A piece with its special token's ids and type ids spelled out, so that
    // processing looks nothing up.
    struct Piece {
        bool is_sequence;
        std::size_t sequence;
        Sequence special;
        std::uint32_t type_id;
    };
    struct Template {
        std::vector<Piece> pieces;
        std::size_t added = 0;
        bool sequence_repeats = false;  // then each use copies its sequence
    };

    static Template resolved(const std::vector<TemplatePiece>& pieces,
                             const std::map<std::string, std::vector<std::uint32_t>>& specials) {
        Template t;
        // Counts uses of $A and $B, e.g. the template [$A, $B, $A] sets sequence_repeats.
        std::array<std::size_t, 2> uses{};
        for (const TemplatePiece& p : pieces) {
            if (p.is_sequence) {
                if (p.sequence < uses.size() && ++uses[p.sequence] > 1) t.sequence_repeats = true;
                t.pieces.push_back({true, p.sequence, {}, p.type_id});
                continue;
            }
            // at() cannot miss here, because read_template already rejected any special token
            // absent from specials.
            const std::vector<std::uint32_t>& ids = specials.at(p.special);
            // Special tokens with ids [101] and [102, 103] make added 3.
            t.added += ids.size();
            t.pieces.push_back({false, 0, {ids, std::vector<std::uint32_t>(ids.size(), p.type_id)}, p.type_id});
        }
        return t;
    }

    Template single_, pair_;
};

class SequenceProcessing final : public PostProcessor {
public:
    explicit SequenceProcessing(std::vector<PostProcessorPtr> parts) : parts_(std::move(parts)) {}
    std::size_t added_tokens(bool pair) const override {
        std::size_t n = 0;
        // The sum of the members' counts, e.g. a BertProcessing then a ByteLevel gives 2 for a
        // single input.
        for (const auto& p : parts_) n += p->added_tokens(pair);
        return n;
    }
    std::vector<Sequence> process(std::vector<Sequence> parts, bool add) const override {
        // Each member gets the previous member's output.
        for (const auto& p : parts_) parts = p->process(std::move(parts), add);
        return parts;
    }

private:
    std::vector<PostProcessorPtr> parts_;
};

template <class T>
Result<PostProcessorPtr> finished(Fields& f, T&& made) {
    if (auto done = f.finish(); !done) return std::unexpected(done.error());
    return PostProcessorPtr(std::make_unique<T>(std::forward<T>(made)));
}

// Reads ["[SEP]", 102].
Result<std::uint32_t> read_special(Fields& f, std::string_view key) {
    auto raw = f.require(key);
    if (!raw) return std::unexpected(raw.error());
    const Json& v = **raw;
    // Only the id is used; the token string must be a string but is otherwise ignored, so
    // ["[SEP]", 102] gives 102.
    if (!v.is_array() || v.size() != 2 || !v[0].is_string())
        return std::unexpected(f.error(cat({"`", key, "` must be [token, id]"})));
    return read_id(v[1], f.what() + ": the id of `" + std::string(key) + "`");
}

Result<std::vector<TemplatePiece>> read_template(Fields& f, std::string_view key,
                                                 const std::map<std::string, std::vector<std::uint32_t>>& specials) {
    auto raw = f.require(key);
    if (!raw) return std::unexpected(raw.error());
    if (!(*raw)->is_array()) return std::unexpected(f.error(cat({"`", key, "` must be an array of pieces"})));
    std::vector<TemplatePiece> pieces;
    for (const Json& item : **raw) {
        if (!item.is_object() || item.size() != 1)
            return std::unexpected(f.error("a template piece must be {\"Sequence\": ...} or {\"SpecialToken\": ...}"));
        auto kind = item.begin();
        // The piece body gets its own Fields, so an unknown key inside a piece fails as well.
        auto body = Fields::of(kind.value(), f.what() + " piece `" + kind.key() + "`");
        if (!body) return std::unexpected(body.error());
        // `id` is required for both kinds of piece: a letter for a sequence, a key of
        // special_tokens for a special token.
        auto id = body->string("id");
        if (!id) return std::unexpected(id.error());
        std::uint32_t type_id = 0;
        if (const Json* t = body->find("type_id"); t != nullptr) {
            auto checked = read_id(*t, body->what() + ": `type_id`");
            if (!checked) return std::unexpected(checked.error());
            type_id = *checked;
        }
        if (auto done = body->finish(); !done) return std::unexpected(done.error());
        if (kind.key() == "Sequence") {
            if (*id != "A" && *id != "B") return std::unexpected(f.error("unknown sequence `" + *id + "` in the template"));
            // "A" maps to part 0 and "B" to part 1.
            pieces.push_back({true, *id == "A" ? 0u : 1u, {}, type_id});
        } else if (kind.key() == "SpecialToken") {
            if (!specials.contains(*id))
                return std::unexpected(f.error("special token `" + *id + "` is missing from `special_tokens`"));
            pieces.push_back({false, 0, *id, type_id});
        } else {
            return std::unexpected("unsupported " + f.what() + " piece `" + kind.key() + "`");
        }
    }
    return pieces;
}

Result<PostProcessorPtr> read_template_processing(Fields& f) {
    auto raw = f.require("special_tokens");
    if (!raw) return std::unexpected(raw.error());
    if (!(*raw)->is_object()) return std::unexpected(f.error("`special_tokens` must be an object"));
    std::map<std::string, std::vector<std::uint32_t>> specials;
    for (const auto& [key, value] : (*raw)->items()) {
        auto entry = Fields::of(value, f.what() + " special token `" + key + "`");
        if (!entry) return std::unexpected(entry.error());
        // `id` and `tokens` are only marked read so that finish accepts them; only `ids` is used.
        entry->find("id");
        entry->find("tokens");
        auto ids = entry->require("ids");
        if (!ids) return std::unexpected(ids.error());
        if (!(*ids)->is_array()) return std::unexpected(entry->error("`ids` must be an array"));
        std::vector<std::uint32_t> list;
        for (const Json& id : **ids) {
            auto checked = read_id(id, entry->what() + ": `ids`");
            if (!checked) return std::unexpected(checked.error());
            list.push_back(*checked);
        }
        if (auto done = entry->finish(); !done) return std::unexpected(done.error());
        // Keys of a JSON object are unique here, so emplace never meets a duplicate.
        specials.emplace(key, std::move(list));
    }
    // The templates are read after specials is complete, because each special piece is checked
    // against it.
    auto single = read_template(f, "single", specials);
    if (!single) return std::unexpected(single.error());
    auto pair = read_template(f, "pair", specials);
    if (!pair) return std::unexpected(pair.error());
    return finished(f, TemplateProcessing(*single, *pair, specials));
}

Result<PostProcessorPtr> read_sequence(Fields& f) {
    auto list = f.require("processors");
    if (!list) return std::unexpected(list.error());
    if (!(*list)->is_array()) return std::unexpected(f.error("`processors` must be an array"));
    std::vector<PostProcessorPtr> parts;
    for (const Json& item : **list) {
        auto part = read_post_processor(item);
        if (!part) return std::unexpected(part.error());
        // Null members give nullptr and are skipped.
        if (*part) parts.push_back(std::move(*part));
    }
    return finished(f, SequenceProcessing(std::move(parts)));
}

Status read_flags(Fields& f, std::initializer_list<const char*> keys) {
    // Each flag must be a boolean if present, but its value is discarded; reading it only marks
    // the key so that finish accepts it.
    for (const char* key : keys)
        if (auto v = f.boolean(key, false); !v) return std::unexpected(v.error());
    return {};
}

}  // namespace

Result<PostProcessorPtr> read_post_processor(const Json& value) {
    // Null means no post-processor, given back as nullptr.
    if (value.is_null()) return PostProcessorPtr();
    if (!value.is_object() || !value.contains("type") || !value["type"].is_string())
        return std::unexpected("post_processor must be an object with a `type`");
    std::string type = value["type"].get<std::string>();
    auto fields = Fields::of(value, "post_processor `" + type + "`");
    if (!fields) return std::unexpected(fields.error());
    Fields& f = *fields;
    // Marks `type` read so that finish does not reject it.
    f.find("type");
    if (type == "TemplateProcessing") return read_template_processing(f);
    if (type == "Sequence") return read_sequence(f);
    if (type == "ByteLevel") {
        if (auto flags = read_flags(f, {"add_prefix_space", "trim_offsets", "use_regex"}); !flags)
            return std::unexpected(flags.error());
        return finished(f, ByteLevelProcessing());
    }
    if (type == "BertProcessing" || type == "RobertaProcessing") {
        auto sep = read_special(f, "sep");
        if (!sep) return std::unexpected(sep.error());
        auto cls = read_special(f, "cls");
        if (!cls) return std::unexpected(cls.error());
        // BertProcessing takes no extra flags, so `trim_offsets` or `add_prefix_space` in its
        // object fails at finish.
        if (type == "BertProcessing") return finished(f, BertProcessing(*cls, *sep));
        if (auto flags = read_flags(f, {"trim_offsets", "add_prefix_space"}); !flags)
            return std::unexpected(flags.error());
        return finished(f, RobertaProcessing(*cls, *sep));
    }
    return std::unexpected("unsupported post_processor type `" + type + "`");
}

}  // namespace subword
