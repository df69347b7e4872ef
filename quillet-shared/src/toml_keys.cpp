#include "toml_keys.hpp"

namespace quillet::toml_keys {
namespace {

bool is_bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

class Scanner {
public:
    Scanner(std::string_view text, std::size_t max_depth, const std::function<bool(const Key&)>& visit)
        : text_(text), max_depth_(max_depth), visit_(visit) {}

    void run() {
        while (at_ < text_.size()) {
            skip_blanks();
            if (at_ >= text_.size()) return;
            const char c = text_[at_];
            if (c == '#') {
                while (at_ < text_.size() && text_[at_] != '\n') ++at_;
                continue;
            }
            if (c == '\n' || c == '\r') {
                ++at_;
                if (open_.empty()) state_ = State::key;
                continue;
            }
            if (open_.size() > max_depth_) return;
            const bool go_on = state_ == State::key ? key(c) : state_ == State::value ? value(c) : after_value(c);
            if (!go_on) return;
        }
    }

private:
    enum class State { key, value, after_value };
    struct Open {
        char kind;  // '{' or '['
        std::vector<std::string> path;
        std::size_t depth;
    };

    void skip_blanks() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
    }

    // A basic or literal string at `at_`, one- or multi-line; its content, escapes
    // resolved only for the quote and the backslash (enough to name a key).
    std::string string() {
        const char quote = text_[at_];
        const bool multi = text_.substr(at_, 3) == std::string(3, quote);
        at_ += multi ? 3 : 1;
        std::string content;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (quote == '"' && c == '\\' && at_ + 1 < text_.size()) {
                content += text_[at_ + 1];
                at_ += 2;
                continue;
            }
            if (!multi && c == '\n') break;
            if (c == quote && (!multi || text_.substr(at_, 3) == std::string(3, quote))) {
                at_ += multi ? 3 : 1;
                break;
            }
            content += c;
            ++at_;
        }
        return content;
    }

    // The parts of a dotted key; none when no key starts here.
    std::vector<std::string> key_parts() {
        std::vector<std::string> parts;
        while (at_ < text_.size()) {
            skip_blanks();
            if (at_ >= text_.size()) break;
            const char c = text_[at_];
            if (c == '"' || c == '\'') {
                parts.push_back(string());
            } else if (is_bare(c)) {
                const std::size_t from = at_;
                while (at_ < text_.size() && is_bare(text_[at_])) ++at_;
                parts.emplace_back(text_.substr(from, at_ - from));
            } else {
                break;
            }
            end_ = at_;
            skip_blanks();
            if (at_ >= text_.size() || text_[at_] != '.') break;
            ++at_;
        }
        return parts;
    }

    bool key(char c) {
        if (open_.empty() && c == '[') return header();
        if (c == '}' && !open_.empty() && open_.back().kind == '{') {
            open_.pop_back();
            ++at_;
            state_ = State::after_value;
            return true;
        }
        if (c != '"' && c != '\'' && !is_bare(c)) {
            ++at_;
            return true;
        }
        Key found;
        found.begin = at_;
        std::vector<std::string> parts = key_parts();
        found.end = end_;
        found.path = open_.empty() ? table_ : open_.back().path;
        found.depth = (open_.empty() ? table_depth_ : open_.back().depth) + parts.size();
        for (auto& part : parts) found.path.push_back(std::move(part));
        skip_blanks();
        if (at_ < text_.size() && text_[at_] == '=') ++at_;
        skip_blanks();
        found.value = at_;
        path_ = found.path;
        depth_ = found.depth;
        state_ = State::value;
        return !visit_(found);
    }

    bool header() {
        Key found;
        found.header = true;
        found.begin = found.value = at_;
        const bool array = text_.substr(at_, 2) == "[[";
        at_ += array ? 2 : 1;
        std::vector<std::string> parts = key_parts();
        skip_blanks();
        while (at_ < text_.size() && text_[at_] == ']') ++at_;
        found.end = at_;
        found.depth = parts.size() + (array ? 1 : 0);
        found.path = parts;
        table_ = std::move(parts);
        table_depth_ = found.depth;
        state_ = State::after_value;
        return !visit_(found);
    }

    bool value(char c) {
        if (c == '{' || c == '[') {
            if (c == '[') ++depth_;
            open_.push_back({c, path_, depth_});
            ++at_;
            state_ = c == '{' ? State::key : State::value;
            return true;
        }
        if (c == ']' && !open_.empty() && open_.back().kind == '[') return close();
        if (c == '"' || c == '\'') {
            (void)string();
        } else {
            while (at_ < text_.size() && std::string_view(",]}\n\r# \t").find(text_[at_]) == std::string_view::npos)
                ++at_;
        }
        state_ = State::after_value;
        return true;
    }

    bool after_value(char c) {
        if (c == ',' && !open_.empty()) {
            ++at_;
            state_ = open_.back().kind == '{' ? State::key : State::value;
            path_ = open_.back().path;
            depth_ = open_.back().depth;
            return true;
        }
        if ((c == ']' || c == '}') && !open_.empty() && open_.back().kind == (c == ']' ? '[' : '{')) return close();
        ++at_;
        return true;
    }

    bool close() {
        open_.pop_back();
        ++at_;
        state_ = State::after_value;
        return true;
    }

    std::string_view text_;
    std::size_t max_depth_;
    const std::function<bool(const Key&)>& visit_;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    State state_ = State::key;
    std::vector<std::string> table_;
    std::size_t table_depth_ = 0;
    std::vector<std::string> path_;
    std::size_t depth_ = 0;
    std::vector<Open> open_;
};

}  // namespace

void for_each_key(std::string_view text, std::size_t max_depth, const std::function<bool(const Key&)>& visit) {
    Scanner(text, max_depth, visit).run();
}

}  // namespace quillet::toml_keys
