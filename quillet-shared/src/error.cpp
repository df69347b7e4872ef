/*
 * Error keeps a chain of messages, with the outermost context first and the original cause last.
 * context prepends a message. report prints the head, then a "Caused by:" section for the rest.
 * The escaping overload escapes each message first.
 */
#include <quillet/error.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace quillet {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error Error::os(int errnum) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return Error(fmt::format("{} (os error {})", text, errnum));
}

Error Error::last_os() { return os(errno); }

Error Error::lines(std::string message) {
    Error error(std::move(message));
    error.innermost_is_lines_ = true;
    return error;
}

Error Error::context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
}

// Copies first, so the original error keeps its shorter chain.
Error Error::context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
}

std::string Error::report(const std::function<std::string(std::string_view)>& escape) const {
    Error shown = *this;
    for (std::string& message : shown.chain_) message = escape(message);
    if (innermost_is_lines_) {
        std::string& lines = shown.chain_.back();
        lines.clear();
        // Reads the unescaped original so its newlines survive: each line is escaped separately
        // and the newlines are put back.
        std::string_view rest = chain_.back();
        for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
            lines += escape(rest.substr(0, nl)) + '\n';
        lines += escape(rest);
    }
    return shown.report();
}

std::string Error::report() const {
    std::string out = chain_.front();
    if (chain_.size() == 1) return out;
    out += "\n\nCaused by:";
    const bool numbered = chain_.size() > 2;
    for (std::size_t i = 1; i < chain_.size(); ++i) {
        // For the chain {"a","b","c"} this yields "a\n\nCaused by:\n    0: b\n    1: c". With two
        // messages the single cause is indented without a number.
        if (numbered) out += fmt::format("\n{:>5}: {}", i - 1, chain_[i]);
        else out += fmt::format("\n    {}", chain_[i]);
    }
    return out;
}

}  // namespace quillet
