#include <quillet/caldav.hpp>
#include <quillet/http.hpp>
#include <quillet/log.hpp>
#include <quillet/paths.hpp>

#include <support/http_server.hpp>
#include <support/radicale.hpp>
#include <support/temp_env.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>

namespace quillet {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpReply;
using testing::HttpServer;

Note timed_note(std::string id, std::string body) {
    Note note;
    note.id = std::move(id);
    note.body = std::move(body);
    note.type = NoteType::reminder();
    note.time = sys_days{2026y / 12 / 15} + 7h;
    note.created = sys_days{2026y / 12 / 14} + 13h;
    return note;
}

CalendarConfig calendar(std::string url, std::string username = "", std::string password = "") {
    return CalendarConfig{true, std::move(url), std::move(username), std::move(password)};
}

// ---- Against a real Radicale with basic authentication.

class RadicaleTest : public ::testing::Test {
protected:
    CalendarConfig account(std::string url) const {
        return calendar(std::move(url), server.user(), server.password());
    }
    testing::TempHome home;
    testing::RadicaleServer server;
};

TEST_F(RadicaleTest, ConnectionTest) {
    EXPECT_TRUE(CalDavClient::make(account(server.calendar_url())).test_connection());

    const std::pair<CalendarConfig, std::string> failures[] = {
        {calendar(server.calendar_url(), server.user(), "wrong"), "CalDAV server returned 401 Unauthorized"},
        {account(server.base_url() + "/" + server.user() + "/missing/"), "CalDAV server returned 404 Not Found"},
    };
    for (const auto& [config, message] : failures) {
        const Status result = CalDavClient::make(config).test_connection();
        ASSERT_FALSE(result) << config.url;
        EXPECT_EQ(result.error().chain(), std::vector<std::string>{message});
    }
}

TEST_F(RadicaleTest, SecondUploadReplacesTheFirstAndTheListingShowsBoth) {
    Note plants = timed_note("7c41d09e2fa3", "water the plants; fern");
    const CalDavClient client = CalDavClient::make(account(server.calendar_url()));
    ASSERT_EQ(client.push_note(plants), "7c41d09e2fa3@quillet");
    EXPECT_THAT(server.item("7c41d09e2fa3@quillet.ics"), HasSubstr("SUMMARY:water the plants\\; fern\r\n"));

    plants.body = "water the plants again";
    ASSERT_EQ(client.push_note(plants), "7c41d09e2fa3@quillet");
    EXPECT_THAT(server.items(), ElementsAre("7c41d09e2fa3@quillet.ics"));
    EXPECT_THAT(server.item("7c41d09e2fa3@quillet.ics"), HasSubstr("SUMMARY:water the plants again\r\n"));

    // Trailing slashes of the collection URL never reach the resource's path.
    Note custom = timed_note("3e8a51f0c6d2", "call Tom, then Jerry");
    custom.caldav_uid = "plants-daily";
    ASSERT_EQ(CalDavClient::make(account(server.calendar_url() + "//")).push_note(custom), "plants-daily");
    EXPECT_THAT(server.items(), ElementsAre("7c41d09e2fa3@quillet.ics", "plants-daily.ics"));

    const Result<std::vector<CalDavEvent>> events = client.list_events();
    ASSERT_TRUE(events) << events.error().report();
    EXPECT_THAT(*events, ::testing::UnorderedElementsAre(CalDavEvent{"7c41d09e2fa3@quillet", "water the plants again"},
                                                         CalDavEvent{"plants-daily", "call Tom\\, then Jerry"}));
}

TEST_F(RadicaleTest, RecurringNotesRoundTripAtTheirLocalWallTime) {
    testing::ScopedTz tz("Europe/Berlin");
    Note pills = timed_note("5d0c2b7e91aa", "take pills");
    pills.time = sys_days{2026y / 12 / 17} + 8h;  // 09:00 in Berlin
    pills.rrule = "RRULE:FREQ=DAILY;BYHOUR=9;BYMINUTE=0;BYSECOND=0";
    const CalDavClient client = CalDavClient::make(account(server.calendar_url()));
    ASSERT_EQ(client.push_note(pills), "5d0c2b7e91aa@quillet");
    const std::string stored = server.item("5d0c2b7e91aa@quillet.ics");
    EXPECT_THAT(stored, HasSubstr("\r\nDTSTART:20261217T090000\r\n"));
    EXPECT_THAT(stored, HasSubstr("\r\nRRULE:FREQ=DAILY;BYHOUR=9;BYMINUTE=0;BYSECOND=0\r\n"));
    EXPECT_EQ(client.list_events(), std::vector<CalDavEvent>({{"5d0c2b7e91aa@quillet", "take pills"}}));
}

TEST_F(RadicaleTest, LineBreaksOfEveryKindStayInsideTheSummary) {
    // Pasted text with CR LF was refused with 400; a lone CR added properties.
    Note pasted = timed_note("7c41d09e2fa3", "first line\r\nsecond\rLOCATION:nowhere");
    pasted.type = NoteType::tag("x\rURL:http://example.invalid/");
    const CalDavClient client = CalDavClient::make(account(server.calendar_url()));
    ASSERT_EQ(client.push_note(pasted), "7c41d09e2fa3@quillet");
    const std::string stored = server.item("7c41d09e2fa3@quillet.ics");
    EXPECT_THAT(stored, HasSubstr("\r\nSUMMARY:first line\\nsecond\\nLOCATION:nowhere\r\n"));
    EXPECT_THAT(stored, HasSubstr("\r\nDESCRIPTION:type=x\\nURL:http://example.invalid/\r\n"));
    EXPECT_THAT(stored, ::testing::Not(HasSubstr("\nLOCATION")));
    EXPECT_THAT(stored, ::testing::Not(HasSubstr("\nURL")));
}

TEST_F(RadicaleTest, ACollectionUrlWithASpaceIsEncodedAsAUrlParserWould) {
    const std::filesystem::path spaced = server.calendar_folder().parent_path() / "my cal";
    std::filesystem::create_directories(spaced);
    std::filesystem::copy_file(server.calendar_folder() / ".Radicale.props", spaced / ".Radicale.props");
    const CalDavClient client =
        CalDavClient::make(account(server.base_url() + "/" + server.user() + "/my cal/"));
    ASSERT_TRUE(client.test_connection());
    ASSERT_EQ(client.push_note(timed_note("7c41d09e2fa3", "spaced")), "7c41d09e2fa3@quillet");
    EXPECT_TRUE(std::filesystem::exists(spaced / "7c41d09e2fa3@quillet.ics"));
    EXPECT_EQ(client.list_events(), std::vector<CalDavEvent>({{"7c41d09e2fa3@quillet", "spaced"}}));
}

// ---- Without an answer: the outer message, the HTTP client's error below it.

TEST(CalDavClientTest, NoAnswer) {
    testing::TempHome home;
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(testing::RadicaleServer::free_port()) + "/cal/";
    for (const std::string& url : {unreachable, std::string(), std::string("not a url")}) {
        const CalDavClient client = CalDavClient::make(calendar(url, "u", "p"));
        const Status test = client.test_connection();
        const auto list = client.list_events();
        const auto push = client.push_note(timed_note("abc", "x"));
        ASSERT_FALSE(test);
        ASSERT_FALSE(list);
        ASSERT_FALSE(push);
        EXPECT_EQ(test.error().message(), "CalDAV PROPFIND request failed") << url;
        EXPECT_EQ(list.error().message(), "CalDAV REPORT request failed") << url;
        EXPECT_EQ(push.error().message(), "CalDAV PUT request failed") << url;
        EXPECT_EQ(push.error().chain().size(), 2u);
    }
}

TEST(CalDavClientTest, TimeOutsEndSilentAndDrippingServers) {
    testing::TempHome home;
    HttpServer server;
    const CalDavTimeouts bounds{2s, 2s};
    const CalDavClient client = CalDavClient::make(calendar(server.url() + "/cal/"), bounds);
    const HttpReply silent = HttpReply::with(207).after(60s);
    // A byte at a time: the head alone takes 12 s, or the head 0.6 s and the body 10 s.
    const auto dripping = [](std::chrono::milliseconds gap) {
        HttpReply reply = HttpReply::bytes("HTTP/1.1 207 Multi-Status\r\nContent-Length: 1000\r\n\r\n" +
                                           std::string(1000, 'x'));
        reply.drip = gap;
        return reply;
    };
    struct Case {
        const char* name;
        HttpReply reply;
        std::function<std::string()> run;
        std::string message;
    };
    const Case cases[] = {
        {"PROPFIND never answered", silent, [&] { return client.test_connection().error().message(); },
         "CalDAV PROPFIND request failed"},
        {"REPORT never answered", silent, [&] { return client.list_events().error().message(); },
         "CalDAV REPORT request failed"},
        {"PROPFIND head dripping", dripping(200ms), [&] { return client.test_connection().error().message(); },
         "CalDAV PROPFIND request failed"},
        {"REPORT head dripping", dripping(200ms), [&] { return client.list_events().error().message(); },
         "CalDAV REPORT request failed"},
        {"REPORT body dripping", dripping(10ms), [&] { return client.list_events().error().message(); },
         "failed to read CalDAV REPORT body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(c.reply);
        const auto started = steady_clock::now();
        EXPECT_EQ(c.run(), c.message);
        EXPECT_LT(steady_clock::now() - started, 6s);
    }
}

TEST(CalDavClientTest, AnEndlessReportBodyFailsAtTheCap) {
    testing::TempHome home;
    HttpServer server;
    HttpReply endless = HttpReply::bytes("HTTP/1.1 207 Multi-Status\r\nContent-Length: 999999999999\r\n\r\n");
    endless.filler_bytes = http::max_reply_bytes + 1;
    server.enqueue(endless);
    const auto listed = CalDavClient::make(calendar(server.url() + "/cal/")).list_events();
    ASSERT_FALSE(listed);
    const std::vector<std::string> chain = {"failed to read CalDAV REPORT body",
                                            "REPORT " + server.url() + "/cal/: reply body larger than 64 MiB"};
    EXPECT_EQ(listed.error().chain(), chain);
}

TEST(CalDavClientTest, AControlCharacterInTheUidOrRuleLineIsNotUploaded) {
    testing::TempHome home;
    HttpServer server;
    server.set_handler([](const testing::HttpExchange&) { return HttpReply::with(201); });
    const CalDavClient client = CalDavClient::make(calendar(server.url() + "/cal"));
    Note id_break = timed_note("abc\r\nLOCATION:x", "x");
    Note uid_break = timed_note("abc", "x");
    uid_break.caldav_uid = "own\nURL:http://example.invalid/";
    Note uid_control = timed_note("abc", "x");
    uid_control.caldav_uid = std::string("own\x01", 4);
    Note rule_break = timed_note("abc", "x");
    rule_break.rrule = "RRULE:FREQ=DAILY\r\nLOCATION:x";
    const std::pair<Note, std::string> cases[] = {
        {id_break, "event UID holds a control character"},
        {uid_break, "event UID holds a control character"},
        {uid_control, "event UID holds a control character"},
        {rule_break, "recurrence rule holds a control character"},
    };
    for (const auto& [note, message] : cases) {
        const auto pushed = client.push_note(note);
        ASSERT_FALSE(pushed) << note.id;
        EXPECT_EQ(pushed.error().message(), message);
    }
    EXPECT_TRUE(server.requests().empty());
}

// ---- Against a scripted local server: exact requests and replies Radicale never gives.

TEST(CalDavClientTest, RequestsGoOutAsSpecified) {
    testing::TempHome home;
    HttpServer server;
    server.enqueue(HttpReply::with(207));
    server.enqueue(HttpReply::with(207));
    server.enqueue(HttpReply::with(201));
    const CalDavClient slash = CalDavClient::make(calendar(server.url() + "/cal/"));
    ASSERT_TRUE(slash.test_connection());
    ASSERT_TRUE(slash.list_events());
    ASSERT_EQ(CalDavClient::make(calendar(server.url() + "/cal///")).push_note(timed_note("7c41d09e2fa3", "x")),
              "7c41d09e2fa3@quillet");

    const std::vector<testing::HttpExchange> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    const auto& propfind = requests[0];
    EXPECT_EQ(propfind.method, "PROPFIND");
    EXPECT_EQ(propfind.target, "/cal/");
    EXPECT_EQ(propfind.header("Depth"), "0");
    EXPECT_EQ(propfind.header("Content-Type"), "application/xml; charset=utf-8");
    EXPECT_EQ(propfind.body, propfind_body());
    EXPECT_EQ(propfind.body.size(), 94u);

    const auto& report = requests[1];
    EXPECT_EQ(report.method, "REPORT");
    EXPECT_EQ(report.target, "/cal/");
    EXPECT_EQ(report.header("Depth"), "1");
    EXPECT_EQ(report.header("Content-Type"), "application/xml; charset=utf-8");
    EXPECT_EQ(report.body, report_body());
    EXPECT_EQ(report.body.size(), 300u);
    EXPECT_EQ(std::count(report.body.begin(), report.body.end(), '\n'), 11);

    const auto& put = requests[2];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.target, "/cal/7c41d09e2fa3@quillet.ics");
    EXPECT_EQ(put.header("Content-Type"), "text/calendar; charset=utf-8");
    EXPECT_TRUE(put.body.starts_with("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n")) << put.body;

    for (const auto& request : requests) {
        // Empty credentials still go out: the encoded colon alone.
        EXPECT_EQ(request.header("Authorization"), "Basic Og==");
        EXPECT_EQ(request.header("Accept"), "*/*");
        EXPECT_FALSE(request.header("User-Agent"));
        EXPECT_FALSE(request.header("Expect"));
    }
}

TEST(CalDavClientTest, StatusTexts) {
    testing::TempHome home;
    HttpServer server;
    const CalDavClient client = CalDavClient::make(calendar(server.url() + "/cal"));
    const Note note = timed_note("abc", "x");

    server.enqueue(HttpReply::with(599));
    EXPECT_EQ(client.test_connection().error().chain(),
              std::vector<std::string>{"CalDAV server returned 599 <unknown status code>"});
    server.enqueue(HttpReply::with(403));
    EXPECT_EQ(client.list_events().error().chain(), std::vector<std::string>{"CalDAV REPORT returned 403 Forbidden"});
    server.enqueue(HttpReply::with(412));
    EXPECT_EQ(client.push_note(note).error().chain(), std::vector<std::string>{"CalDAV PUT returned 412 Precondition Failed"});
    server.enqueue(HttpReply::with(203));
    EXPECT_EQ(client.push_note(note), "abc@quillet");  // any 2xx
    server.enqueue(HttpReply::with(302, "", {{"Location", "/elsewhere"}}));
    server.enqueue(HttpReply::with(207));
    EXPECT_TRUE(client.test_connection());  // redirects are followed
}

TEST(CalDavClientTest, ReportReplies) {
    testing::TempHome home;
    HttpServer server;
    const CalDavClient client = CalDavClient::make(calendar(server.url() + "/cal"));

    server.enqueue(HttpReply::with(207, "<multistatus xmlns=\"DAV:\"/>"));
    EXPECT_EQ(client.list_events(), std::vector<CalDavEvent>{});

    server.enqueue(HttpReply::with(
        207, "<x>BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\xFF\r\nSUMMARY:caf\xE9 \xF0\x9F!\r\nEND:VEVENT\r\nEND:VCALENDAR</x>",
        {{"Content-Type", "application/xml; charset=iso-8859-1"}}));
    EXPECT_EQ(client.list_events(),
              std::vector<CalDavEvent>({{"u\xEF\xBF\xBD", "caf\xEF\xBF\xBD \xEF\xBF\xBD!"}}));

    // The status line and headers arrived, then the body broke off.
    const std::string cut_short = "HTTP/1.1 207 Multi-Status\r\nContent-Length: 500\r\n\r\nBEGIN:VCALENDAR\r\n";
    server.enqueue(HttpReply::bytes(cut_short));
    const auto broken = client.list_events();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "failed to read CalDAV REPORT body");
    EXPECT_EQ(broken.error().chain().size(), 2u);
    // The connection test never reads the body: its status decides.
    server.enqueue(HttpReply::bytes(cut_short));
    EXPECT_TRUE(client.test_connection());
}

TEST(EventUrl, OneSegmentPerUid) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"https://dav.example/cal", "7c41d09e2fa3@quillet", "https://dav.example/cal/7c41d09e2fa3@quillet.ics"},
        {"https://dav.example/cal/", "a", "https://dav.example/cal/a.ics"},
        {"https://dav.example/cal///", "a", "https://dav.example/cal/a.ics"},
        {"https://dav.example/cal", "", "https://dav.example/cal/.ics"},
        {"https://dav.example/cal", "a/b?c#d%e f\x01\x7F", "https://dav.example/cal/a%2Fb%3Fc%23d%25e%20f%01%7F.ics"},
        {"https://dav.example/cal", "plants-daily+x:y;z", "https://dav.example/cal/plants-daily+x:y;z.ics"},
    };
    for (const auto& [collection, uid, url] : cases) EXPECT_EQ(event_url(collection, uid), url) << uid;
}

TEST(CalDavClientTest, WarnsWhenOthersCanReadThePassword) {
    testing::TempHome home;
    std::filesystem::create_directories(std::filesystem::path(config_path()).parent_path());
    const std::string settings = config_path();
    {
        std::FILE* file = std::fopen(settings.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }
    const std::string expected = fmt::format(
        "the settings file {} holds the CalDAV password and can be read by other users; "
        "restrict it with `chmod 600 {}`",
        settings, settings);
    const std::tuple<mode_t, std::string, std::vector<std::string>> cases[] = {
        {0644, "hunter2", {expected}},
        {0640, "hunter2", {expected}},
        {0600, "hunter2", {}},
        {0644, "", {}},
    };
    for (const auto& [mode, password, lines] : cases) {
        ASSERT_EQ(::chmod(settings.c_str(), mode), 0);
        log::Capture capture;
        (void)CalDavClient::make(calendar("http://127.0.0.1:9/", "u", password));
        std::vector<std::string> messages;
        for (const auto& record : capture.of("quillet_shared::calendar")) {
            EXPECT_EQ(record.level, log::Level::warn);
            EXPECT_THAT(record.message, ::testing::Not(HasSubstr("hunter2")));
            messages.push_back(record.message);
        }
        EXPECT_EQ(messages, lines) << std::oct << mode;
    }
}

}  // namespace
}  // namespace quillet
