#include <quillet/http.hpp>
#include <quillet/text.hpp>

#include "curl_library.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace quillet::http {
namespace {

struct EasyDeleter {
    const CurlLibrary* lib;
    void operator()(CURL* curl) const { lib->easy_cleanup(curl); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    const CurlLibrary* lib;
    void operator()(curl_slist* list) const { lib->slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
    curl_slist* grown = list.get_deleter().lib->slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list.release();
    list.reset(grown);
    return true;
}

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!is_token_char(c)) return false;
    return true;
}

// A header value may not smuggle a second header or request line in.
bool is_field_value(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// The upper-case name first, then the lower-case one; empty counts as unset.
std::optional<std::string> proxy_env(const char* upper, const char* lower) {
    if (auto value = env_value(upper)) return value;
    return env_value(lower);
}

std::optional<std::string> proxy_for(std::string_view url) {
    bool https = url.size() >= 8 && equals_ignoring_case(url.substr(0, 8), "https://");
    auto specific = https ? proxy_env("HTTPS_PROXY", "https_proxy")
                          : proxy_env("HTTP_PROXY", "http_proxy");
    if (specific) return specific;
    return proxy_env("ALL_PROXY", "all_proxy");
}

// The body as it arrives (after decompression), up to the cap; a reply beyond it ends
// the transfer, since the caller would only run out of memory holding it.
struct BodyState {
    std::string* body;
    bool over_cap = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto& state = *static_cast<BodyState*>(user);
    const std::size_t bytes = size * count;
    if (bytes > max_reply_bytes - state.body->size()) {
        state.over_cap = true;
        return CURL_WRITEFUNC_ERROR;
    }
    state.body->append(data, bytes);
    return bytes;
}

// What the header callback gathers: the headers of the last reply only (after a
// redirect or a 100 Continue a new status line starts the list again), and whether
// that reply's header block was complete, which tells a body that broke off from a
// request that got no answer.
struct HeaderState {
    std::vector<std::pair<std::string, std::string>>* headers;
    bool complete = false;
};

size_t collect_header(char* data, size_t size, size_t count, void* user) {
    auto& state = *static_cast<HeaderState*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        state.headers->clear();
        state.complete = false;
        return size * count;
    }
    if (line.empty()) {
        state.complete = true;
        return size * count;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    state.headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return size * count;
}

std::string basic_credentials(const BasicAuth& auth) {
    std::string joined = auth.username + ":" + auth.password;
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(joined.data()), joined.size());
    std::string result = fmt::format("Authorization: Basic {}", encoded);
    g_free(encoded);
    return result;
}

Result<Slist> header_list(const CurlLibrary& lib, const Request& request) {
    Slist list(nullptr, SlistDeleter{&lib});
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name) || !is_field_value(value))
            return fail(fmt::format("invalid HTTP header {:?}", name));
        if (equals_ignoring_case(name, "Content-Type")) has_content_type = true;
        // "Name;" is curl's spelling of a header sent with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        if (!append(list, line)) return fail("out of memory building HTTP headers");
    }
    // curl would otherwise add a form Content-Type to every body and an Expect
    // handshake to larger ones; neither is asked for.
    if (!has_content_type && !append(list, "Content-Type:"))
        return fail("out of memory building HTTP headers");
    if (!append(list, "Expect:")) return fail("out of memory building HTTP headers");
    if (request.auth && !append(list, basic_credentials(*request.auth)))
        return fail("out of memory building HTTP headers");
    return list;
}

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// The bytes a URL parser percent-encodes in each part: controls, space, non-ASCII and
// a few delimiters that may not stand there raw. "%" stays, so nothing is encoded twice.
bool must_encode(unsigned char byte, std::string_view also) {
    if (byte <= 0x20 || byte >= 0x7F) return true;
    const char c = static_cast<char>(byte);
    return c == '"' || c == '<' || c == '>' || also.find(c) != std::string_view::npos;
}

void append_encoded(std::string& out, std::string_view part, std::string_view also) {
    for (char c : part) {
        const auto byte = static_cast<unsigned char>(c);
        if (must_encode(byte, also)) out += fmt::format("%{:02X}", byte);
        else out += c;
    }
}

// The URL as a URL parser would send it: surrounding blanks and controls trimmed, and
// path, query and fragment percent-encoded. Scheme and authority are left to curl,
// which refuses them when they are malformed.
std::string encode_url(std::string_view url) {
    while (!url.empty() && is_c0_or_space(url.front())) url.remove_prefix(1);
    while (!url.empty() && is_c0_or_space(url.back())) url.remove_suffix(1);
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const std::size_t path_start = std::min(url.find_first_of("/?#", scheme_end + 3), url.size());
    const std::size_t query_start = std::min(url.find_first_of("?#", path_start), url.size());
    const std::size_t fragment_start = std::min(url.find('#', query_start), url.size());
    std::string out(url.substr(0, path_start));
    append_encoded(out, url.substr(path_start, query_start - path_start), "#?`{}");
    append_encoded(out, url.substr(query_start, fragment_start - query_start), "#'");
    append_encoded(out, url.substr(fragment_start), "`");
    return out;
}

// A scheme-less or unparsable URL is refused here rather than guessed at by curl.
bool is_absolute_http_url(const CurlLibrary& lib, const std::string& url) {
    CURLU* handle = lib.url();
    if (handle == nullptr) return false;
    bool ok = lib.url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    char* scheme = nullptr;
    if (ok && lib.url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
        ok = equals_ignoring_case(scheme, "http") || equals_ignoring_case(scheme, "https");
        lib.free(scheme);
    } else {
        ok = false;
    }
    lib.url_cleanup(handle);
    return ok;
}

// curl calls this about once a second while it waits, and at every chunk it moves.
int abandon_when_asked(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// Whether `text` holds a piece of `masked` between its ":", ";" and "@", as written or
// percent-decoded.
bool holds_piece_of(std::string_view text, std::string_view masked) {
    for (std::size_t from = 0; from < masked.size();) {
        const std::size_t to = std::min(masked.find_first_of(":;@", from), masked.size());
        const std::string piece(masked.substr(from, to - from));
        from = to + 1;
        if (piece.empty()) continue;
        gchar* decoded = g_uri_unescape_string(piece.c_str(), nullptr);
        const bool held = text.find(piece) != std::string_view::npos ||
                          (decoded != nullptr && *decoded != '\0' && text.find(decoded) != std::string_view::npos);
        g_free(decoded);
        if (held) return true;
    }
    return false;
}

// curl's own text about a failed transfer names the host and port it read from the URL.
// When a "/", "?", "#" or "\\" in the masked part ended the authority before the last
// "@", curl took them from that part ("http://user:p@ss/word@host" is the host "ss"),
// perhaps decoded or in punycode, so that no search would find them: then only the
// fixed description of the failure is shown. Otherwise the host is the one after the
// "@", and the text is kept unless it holds a piece of the masked part anyway.
std::string failure_detail(std::string_view url, std::string_view curl_text, std::string_view description) {
    const auto part = text::url_user_part(url);
    if (!part) return std::string(curl_text);
    const std::string_view masked = url.substr(part->first, part->second - part->first);
    const bool may_show_it =
        masked.find_first_of("/?#\\") != std::string_view::npos || holds_piece_of(curl_text, masked);
    return std::string(may_show_it ? description : curl_text);
}

long as_millis(std::optional<std::chrono::milliseconds> limit) {
    // curl has no "never" for the connect phase (0 means its own 300 s), so "no limit"
    // is the longest wait it accepts.
    if (!limit) return LONG_MAX;
    auto count = limit->count();
    if (count <= 0) return 1;
    return count > LONG_MAX ? LONG_MAX : static_cast<long>(count);
}

}  // namespace

Result<Response> perform(const Request& request) {
    std::string where = fmt::format("{} {}", request.method, text::redact_url(request.url));
    if (!is_token(request.method)) return fail(fmt::format("invalid HTTP method {:?}", request.method));
    auto loaded = curl_library();
    if (!loaded) return fail(fmt::format("{}: {}", where, loaded.error().message()));
    const CurlLibrary& lib = **loaded;
    const std::string url = encode_url(request.url);
    if (!is_absolute_http_url(lib, url)) return fail(fmt::format("{}: invalid URL", where));
    auto headers = header_list(lib, request);
    if (!headers) return fail(fmt::format("{}: {}", where, headers.error().message()));

    Easy curl(lib.easy_init(), EasyDeleter{&lib});
    if (!curl) return fail(fmt::format("{}: cannot create an HTTP handle", where));
    CURL* h = curl.get();

    Response response;
    char error_text[CURL_ERROR_SIZE] = {};
    lib.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(h, CURLOPT_URL, url.c_str());
    lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    lib.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    lib.easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    lib.easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
    lib.easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.empty() ? nullptr : request.user_agent.c_str());
    lib.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    lib.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, as_millis(request.connect_timeout));
    lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, request.total_timeout ? as_millis(request.total_timeout) : 0L);
    lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
    lib.easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
    if (request.accept_gzip) lib.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");

    std::optional<std::string> proxy = request.proxy_from_env ? proxy_for(url) : std::nullopt;
    std::optional<std::string> no_proxy = proxy_env("NO_PROXY", "no_proxy");
    if (proxy) {
        lib.easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
        lib.easy_setopt(h, CURLOPT_NOPROXY, no_proxy ? no_proxy->c_str() : "");
    } else {
        // An empty proxy stops curl reading the environment itself.
        lib.easy_setopt(h, CURLOPT_PROXY, "");
        lib.easy_setopt(h, CURLOPT_NOPROXY, "*");
    }

    if (request.method == "GET" && request.body.empty()) {
        lib.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        lib.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        lib.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        // Plain POST lets curl turn it into GET on 301/302/303 as browsers do.
        if (request.method != "POST") lib.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
    BodyState body_state{&response.body};
    lib.easy_setopt(h, CURLOPT_WRITEDATA, &body_state);
    lib.easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
    HeaderState header_state{&response.headers};
    lib.easy_setopt(h, CURLOPT_HEADERDATA, &header_state);

    if (request.abandon) {
        lib.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abandon_when_asked);
        lib.easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.abandon));
        lib.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    CURLcode code = lib.easy_perform(h);
    lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    if (code == CURLE_OK) return response;
    std::string detail = body_state.over_cap ? fmt::format("reply body larger than {} MiB", max_reply_bytes >> 20)
                         : error_text[0] != '\0'  ? failure_detail(url, error_text, lib.easy_strerror(code))
                                                  : lib.easy_strerror(code);
    Error error(fmt::format("{}: {}", where, detail));
    // A redirect that was being followed is no answer of its own.
    bool redirecting = request.max_redirects > 0 && response.status >= 300 &&
                       response.status < 400 && response.header("Location");
    if (request.keep_partial_reply && header_state.complete && response.status >= 200 &&
        !redirecting) {
        response.body_error = std::move(error);
        return response;
    }
    return fail(std::move(error));
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equals_ignoring_case(key, name)) return value;
    return std::nullopt;
}

namespace {

const char* reason_phrase(long status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
    }
}

}  // namespace

std::string status_text(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

}  // namespace quillet::http
