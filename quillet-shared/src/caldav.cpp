/*
 * Talks to one CalDAV calendar collection over HTTP. A depth-0 PROPFIND checks that the collection
 * answers, a depth-1 REPORT fetches every VEVENT with its etag and calendar data, and a PUT
 * uploads one note as an .ics resource named after its event UID. All three requests come from
 * request_for, and any status outside 200..299 becomes an error naming that status. make warns
 * about a settings file that others can read before it returns the client, and REPORT bodies that
 * are not valid UTF-8 are repaired before they are parsed.
 */
#include <quillet/caldav.hpp>

#include <quillet/http.hpp>
#include <quillet/log.hpp>
#include <quillet/paths.hpp>
#include <quillet/text.hpp>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace quillet {
namespace {

constexpr std::string_view log_target = "quillet_shared::calendar";

// Only the display name is asked for; test_connection looks at the status alone and never at the
// reply body.
constexpr std::string_view propfind =
    R"(<?xml version="1.0"?><d:propfind xmlns:d="DAV:"><d:prop><d:displayname/></d:prop></d:propfind>)";

constexpr std::string_view report =
    "<?xml version=\"1.0\"?>\n"
    "<c:calendar-query xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">\n"
    "  <d:prop>\n"
    "    <d:getetag/>\n"
    "    <c:calendar-data/>\n"
    "  </d:prop>\n"
    "  <c:filter>\n"
    "    <c:comp-filter name=\"VCALENDAR\">\n"
    "      <c:comp-filter name=\"VEVENT\"/>\n"
    "    </c:comp-filter>\n"
    "  </c:filter>\n"
    "</c:calendar-query>";

constexpr std::string_view xml_content_type = "application/xml; charset=utf-8";

// The settings file holds the password in clear; a file from before the 0600 default,
// or one changed by hand, may be open to every user of the machine.
void warn_if_password_exposed(const CalendarConfig& config) {
    if (config.password.empty()) return;
    const Path path = config_path();
    struct stat info {};
    // A failed stat, such as when no settings file exists yet, counts as not exposed; only the
    // group or other read bits trigger the warning, and write bits alone do not.
    if (::stat(path.c_str(), &info) != 0 || (info.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
    log::warn(log_target,
              "the settings file {} holds the CalDAV password and can be read by other users; "
              "restrict it with `chmod 600 {}`",
              path, path);
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// Bytes that are not UTF-8 become U+FFFD, one for each maximal ill-formed part.
std::string decode_lossy(std::string body) {
    // Valid text is returned untouched, so ICU runs only when the reply holds ill-formed bytes.
    if (text::is_valid_utf8(body)) return body;
    std::string decoded;
    icu::UnicodeString::fromUTF8(icu::StringPiece(body.data(), static_cast<int32_t>(body.size())))
        .toUTF8String(decoded);
    return decoded;
}

// C0 controls and DEL; a CR or LF among them would end the content line.
bool holds_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Bytes 0x80 and above pass, so multibyte UTF-8 in a UID or rule is allowed.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

bool must_escape_in_segment(unsigned char byte) {
    // Slash would open a new path segment and "?" or "#" would start a query or fragment; "%"
    // itself is escaped so a UID holding "%41" keeps those three characters instead of being read
    // as "A".
    return byte < 0x20 || byte == 0x7F || byte == ' ' || byte == '/' || byte == '?' || byte == '#' ||
           byte == '%';
}

}  // namespace

std::string_view propfind_body() { return propfind; }
std::string_view report_body() { return report; }

std::string event_url(std::string_view collection, std::string_view uid) {
    while (collection.ends_with('/')) collection.remove_suffix(1);
    std::string url(collection);
    url += '/';
    for (const char c : uid) {
        const auto byte = static_cast<unsigned char>(c);
        if (must_escape_in_segment(byte)) url += fmt::format("%{:02X}", byte);
        else url += c;
    }
    url += ".ics";
    return url;
}

CalDavClient CalDavClient::make(CalendarConfig config, CalDavTimeouts timeouts) {
    warn_if_password_exposed(config);
    return CalDavClient(std::move(config), timeouts);
}

namespace {

// Every request: Basic credentials sent up front, proxies from the environment, the
// client's time-outs, redirects followed as far as ten.
http::Request request_for(const CalendarConfig& config, const CalDavTimeouts& timeouts, std::string method,
                          std::string url) {
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.auth = http::BasicAuth{config.username, config.password};
    request.connect_timeout = timeouts.connect;
    request.total_timeout = timeouts.total;
    request.max_redirects = 10;
    request.proxy_from_env = true;
    request.keep_partial_reply = true;  // the status decides; only REPORT reads the body
    return request;
}

// PROPFIND and REPORT go to the collection URL as written, a trailing "/" included.
http::Request collection_request(const CalendarConfig& config, const CalDavTimeouts& timeouts, std::string method,
                                 std::string depth, std::string_view body) {
    // Unlike event_url, the configured URL is used without stripping trailing slashes.
    http::Request request = request_for(config, timeouts, std::move(method), config.url);
    request.headers = {{"depth", std::move(depth)}, {"content-type", std::string(xml_content_type)}};
    request.body = body;
    return request;
}

}  // namespace

Status CalDavClient::test_connection() const {
    Result<http::Response> response = http::perform(collection_request(config_, timeouts_, "PROPFIND", "0", propfind));
    if (!response) return fail(std::move(response.error()).context("CalDAV PROPFIND request failed"));
    if (!is_2xx(response->status))
        return fail(fmt::format("CalDAV server returned {}", http::status_text(response->status)));
    return {};
}

Result<std::vector<CalDavEvent>> CalDavClient::list_events() const {
    Result<http::Response> response = http::perform(collection_request(config_, timeouts_, "REPORT", "1", report));
    if (!response) return fail(std::move(response.error()).context("CalDAV REPORT request failed"));
    if (!is_2xx(response->status))
        return fail(fmt::format("CalDAV REPORT returned {}", http::status_text(response->status)));
    // The body error is checked only after the status, so a failing status is reported as such
    // even when the body was also cut short.
    if (response->body_error)
        return fail(std::move(*response->body_error).context("failed to read CalDAV REPORT body"));
    return parse_report_events(decode_lossy(std::move(response->body)));
}

Result<std::string> CalDavClient::push_note(const Note& note) const {
    std::string uid = event_uid(note);
    // Both texts are written into the calendar data, where a CR or LF would end a content line
    // early; on rejection no request is sent at all.
    if (holds_control_character(uid)) return fail("event UID holds a control character");
    if (note.rrule && holds_control_character(*note.rrule))
        return fail("recurrence rule holds a control character");
    http::Request request = request_for(config_, timeouts_, "PUT", event_url(config_.url, uid));
    request.headers = {{"content-type", "text/calendar; charset=utf-8"}};
    request.body = note_to_ics(note, uid);
    Result<http::Response> response = http::perform(request);
    if (!response) return fail(std::move(response.error()).context("CalDAV PUT request failed"));
    if (!is_2xx(response->status))
        return fail(fmt::format("CalDAV PUT returned {}", http::status_text(response->status)));
    // The UID is returned so the caller can log which resource the note became.
    return uid;
}

}  // namespace quillet
