/*
 * Parses JSON with a SAX handler that builds the same tree as nlohmann's DOM reader but diverts
 * two large tables. When model.vocab or model.merges begins, an empty placeholder of the same kind
 * goes into the tree and the entries stream into Document::tables: a vocab object gives
 * token-to-id pairs, a vocab array gives (piece, score) pairs, and merges give string pairs. A
 * malformed entry only records the first message in tables.error, and parsing continues; a problem
 * outside the tables stops the parse through error_.
 */
#include "document.hpp"

#include <limits>

namespace subword {

namespace {

enum class Mode { tree, vocab, pieces, merges };

// Builds the tree like nlohmann's own DOM reader, except under model.vocab and
// model.merges, whose entries go into Tables.
class Reader final : public nlohmann::json_sax<Json> {
public:
    explicit Reader(Document& doc) : doc_(doc) {}

    bool null() override { return value(Json()); }
    bool boolean(bool v) override { return value(Json(v)); }
    bool number_integer(number_integer_t v) override { return value(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
    bool binary(binary_t&) override { return bad("binary value"); }

    bool string(string_t& v) override {
        if (mode_ == Mode::tree) return value(Json(std::move(v)));
        // A pieces entry's first string is the piece, with a score of 0.0 until the number that
        // follows.
        if (mode_ == Mode::pieces && depth_ == 2 && slot_ == 0) {
            doc_.tables.pieces->emplace_back(std::move(v), 0.0);
            ++slot_;
            return true;
        }
        // At depth 1 a merge is the "a b" string form; at depth 2 it is one item of an [a, b]
        // pair.
        if (mode_ == Mode::merges && depth_ == 1) return merge_text(v);
        if (mode_ == Mode::merges && depth_ == 2 && slot_ < 2) {
            (slot_ == 0 ? pair_.first : pair_.second) = std::move(v);
            ++slot_;
            return true;
        }
        return bad("string");
    }

    // Inside a table, only vocab keys at depth 1 are kept, as token names.
    bool key(string_t& k) override {
        if (mode_ == Mode::tree) key_ = std::move(k);
        else if (mode_ == Mode::vocab && depth_ == 1) token_ = std::move(k);
        return true;
    }

    bool start_object(std::size_t) override {
        if (mode_ == Mode::tree) {
            if (streamed("vocab")) return enter(Mode::vocab, Json::object());
            return open(Json::object());
        }
        // An object inside a table is bad, but depth_ still counts it so the matching end_object
        // keeps the nesting balanced.
        ++depth_;
        return bad("object");
    }

    bool end_object() override {
        if (mode_ == Mode::tree) return close();
        // Depth 0 means the table itself has closed, so the events that follow build the tree
        // again.
        if (--depth_ == 0) mode_ = Mode::tree;
        return true;
    }

    bool start_array(std::size_t) override {
        if (mode_ == Mode::tree) {
            if (streamed("vocab")) return enter(Mode::pieces, Json::array());
            if (streamed("merges")) return enter(Mode::merges, Json::array());
            return open(Json::array());
        }
        ++depth_;
        slot_ = 0;
        if (depth_ == 2 && (mode_ == Mode::pieces || mode_ == Mode::merges)) return true;
        return bad("array");
    }

    bool end_array() override {
        if (mode_ == Mode::tree) return close();
        // An entry must close with exactly two items.
        if (mode_ == Mode::pieces && depth_ == 2 && slot_ != 2) note("model: `vocab` entries must be [piece, score]");
        if (mode_ == Mode::merges && depth_ == 2) {
            if (slot_ == 2) doc_.tables.merges->add(pair_.first, pair_.second);
            else merge_error();
        }
        if (--depth_ == 0) mode_ = Mode::tree;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        std::string what = ex.what();
        // nlohmann messages begin with a bracketed "[json.exception...] " tag, which is cut off;
        // returning false stops the parse.
        if (auto at = what.find("] "); what.starts_with("[json.exception") && at != std::string::npos)
            what = what.substr(at + 2);
        error_ = "not valid JSON: " + what;
        return false;
    }

    const std::string& error() const { return error_; }

private:
    // Is the value that starts now model.<name>?
    bool streamed(std::string_view name) const {
        // Two open containers, the second under key model, mean the root object's model object is
        // open; key_ names the value that is starting now.
        return stack_.size() == 2 && names_[1] == "model" && key_ == name;
    }

    bool enter(Mode mode, Json placeholder) {
        // The placeholder keeps the key present in the tree, so read_bpe's require("merges") still
        // finds it. Emplacing the table shows later readers which form was streamed.
        value(std::move(placeholder));
        mode_ = mode;
        depth_ = 1;
        slot_ = 0;
        switch (mode) {
            case Mode::vocab: doc_.tables.vocab.emplace(); break;
            case Mode::pieces: doc_.tables.pieces.emplace(); break;
            case Mode::merges: doc_.tables.merges.emplace(); break;
            case Mode::tree: break;
        }
        return true;
    }

    // Numbers inside a table: a vocabulary id or a piece's score.
    bool value(Json v) {
        switch (mode_) {
            case Mode::tree: break;
            case Mode::vocab:
                // An id must be unsigned and fit in 32 bits; a negative or fractional id only
                // records a note.
                if (depth_ == 1 && v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
                    doc_.tables.vocab->insert_or_assign(std::move(token_), static_cast<std::uint32_t>(v.get<std::uint64_t>()));
                else note("model `vocab`: the id of `" + token_ + "` must be an unsigned 32-bit id");
                return true;
            case Mode::pieces:
                if (depth_ == 2 && slot_ == 1 && v.is_number()) {
                    doc_.tables.pieces->back().second = v.get<double>();
                    ++slot_;
                } else {
                    note("model: `vocab` entries must be [piece, score]");
                }
                return true;
            case Mode::merges: merge_error(); return true;
        }
        // Values outside the tables go to the root, to the end of the open array, or into the open
        // object under key_. Only the innermost open container ever grows, so the pointers in
        // stack_ stay valid.
        if (stack_.empty()) {
            doc_.tree = std::move(v);
            last_ = &doc_.tree;
        } else if (stack_.back()->is_array()) {
            stack_.back()->push_back(std::move(v));
            last_ = &stack_.back()->back();
        } else {
            Json& slot = (*stack_.back())[key_];
            slot = std::move(v);
            last_ = &slot;
        }
        return true;
    }

    bool open(Json container) {
        // The key is saved in names_ so that streamed can check it later; array items and the root
        // get an empty name.
        std::string name = stack_.empty() || stack_.back()->is_array() ? std::string() : key_;
        value(std::move(container));
        stack_.push_back(last_);
        names_.push_back(std::move(name));
        return true;
    }

    bool close() {
        stack_.pop_back();
        names_.pop_back();
        return true;
    }

    bool merge_text(const std::string& text) {
        // A #version line is skipped. Otherwise the string must hold exactly one space, so "a b"
        // is accepted and "a b c" or "ab" is not.
        if (text.starts_with("#version")) return true;
        auto space = text.find(' ');
        if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos) {
            merge_error();
            return true;
        }
        doc_.tables.merges->add(std::string_view(text).substr(0, space), std::string_view(text).substr(space + 1));
        return true;
    }

    void merge_error() {
        // The entry is numbered one past the merges stored so far.
        note("model `BPE`: merge " + std::to_string(doc_.tables.merges->size() + 1) +
             " must be \"a b\" or [\"a\", \"b\"]");
    }

    bool bad(std::string_view what) {
        // Outside the tables an unexpected value stops the parse; inside them it only records a
        // note and returns true, so the rest of the document is still read.
        if (mode_ == Mode::tree) {
            error_ = "not valid JSON: unexpected " + std::string(what);
            return false;
        }
        if (mode_ == Mode::vocab) note("model `vocab`: the id of `" + token_ + "` must be an unsigned 32-bit id");
        else if (mode_ == Mode::pieces) note("model: `vocab` entries must be [piece, score]");
        else merge_error();
        return true;
    }

    void note(std::string message) {
        if (doc_.tables.error.empty()) doc_.tables.error = std::move(message);
    }

    Document& doc_;
    std::vector<Json*> stack_;
    std::vector<std::string> names_;  // the key each open container sits under
    Json* last_ = nullptr;
    std::string key_;
    Mode mode_ = Mode::tree;
    int depth_ = 0;   // nesting inside the streamed table
    int slot_ = 0;    // position inside the current [a, b] entry
    std::string token_;
    std::pair<std::string, std::string> pair_;
    std::string error_;
};

}  // namespace

Result<Document> read_document(std::string_view text) {
    Document doc;
    Reader reader(doc);
    // The final true makes sax_parse reject any text after the JSON value. A failure with no
    // message of its own gets the generic one.
    bool ok = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true);
    if (!ok) return std::unexpected(reader.error().empty() ? std::string("not valid JSON") : reader.error());
    return doc;
}

}  // namespace subword
