#pragma once
// The one error type of quillet: a chain of messages, outermost first. Everything the
// world can do to us (files, servers, input) comes back as an Error; nothing throws.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet {

class Error {
public:
    explicit Error(std::string message);

    // "{strerror text} (os error {errnum})", the form every file-system error takes.
    static Error os(int errnum);
    // Same, for the current errno.
    static Error last_os();
    // An error whose message is a report of several lines (the settings reader's, with
    // the quoted line and its marks): its line feeds are layout, which an escaped report
    // keeps.
    static Error lines(std::string message);

    // Wraps this error: `outer` becomes the message and the old chain its causes.
    Error context(std::string outer) &&;
    Error context(std::string outer) const&;

    const std::string& message() const { return chain_.front(); }
    // Outermost first; never empty.
    const std::vector<std::string>& chain() const { return chain_; }

    // The message, then "\n\nCaused by:" and the causes, the layout the error exit prints.
    std::string report() const;
    // The same layout with every message passed through `escape` first; a report of
    // lines one line at a time.
    std::string report(const std::function<std::string(std::string_view)>& escape) const;

    bool operator==(const Error&) const = default;

private:
    std::vector<std::string> chain_;
    bool innermost_is_lines_ = false;  // made by `lines`; context only adds outer messages
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail_os(int errnum) { return std::unexpected(Error::os(errnum)); }

// Adds context to a failed result and passes a successful one through.
template <class T>
Result<T> with_context(Result<T> result, std::string outer) {
    if (!result) return std::unexpected(std::move(result.error()).context(std::move(outer)));
    return result;
}

}  // namespace quillet
