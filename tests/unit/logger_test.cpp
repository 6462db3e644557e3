/*
 * Checks how log lines are formatted, filtered by level and written out. The formatting tests pass
 * a fixed instant and set the time zone, so whole lines can be compared exactly. The tests on
 * LoggerOutputTest go through the configured logger, collect its lines in a vector and mask or
 * pattern-match the time, because the real clock is used there. The last test puts a pipe in place
 * of fd 1 to see when batched lines are really written. Time zone, level, format and output are
 * process-wide, so ZoneGuard and the fixture reset what they change for the tests that follow.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/appcontext/context_info.hpp"
#include "internal/logger/app_logger.hpp"

namespace kelvora::logger {
namespace {

// 2026-12-20T14:13:05Z
std::time_t FixedTime() {
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 stand for December 2026.
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 20;
    tm.tm_hour = 14;
    tm.tm_min = 13;
    tm.tm_sec = 5;
    // timegm reads the fields as UTC whatever TZ says. mktime would give a different instant under
    // each ZoneGuard.
    return ::timegm(&tm);
}

// Sets a POSIX zone for the test and restores the previous one.
class ZoneGuard {
public:
    // tzset is called after the change because localtime_r is not required to read TZ again by
    // itself. The environment belongs to the whole process, so a guard must not be used while
    // other threads read it.
    explicit ZoneGuard(const char* tz) {
        // Copied into a string, since the pointer from getenv may become invalid at the setenv
        // that follows.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ZoneGuard() {
        // An unset TZ and an empty one mean different things, so a variable that was absent is
        // removed again rather than set to "".
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

// AppendLine adds to the end of the string it is given and takes the time as an argument, so
// starting from an empty string yields exactly one line with a known time.
std::string Line(Format format, Level level, std::string_view msg, std::vector<LineField> fields) {
    std::string out;
    AppendLine(out, format, level, msg, fields, FixedTime());
    return out;
}

TEST(LevelTest, ParsesNamesWithoutRegardToCase) {
    struct Case {
        std::string_view name;
        std::optional<Level> level;
    };
    // The whole string has to match: the trailing space in "info " makes it unknown, as does the
    // empty name. "warn" and "WARNING" give the same level.
    const Case cases[] = {
        {"panic", Level::kPanic},  {"FATAL", Level::kFatal}, {"Error", Level::kError}, {"warn", Level::kWarn},
        {"WARNING", Level::kWarn}, {"info", Level::kInfo},   {"debug", Level::kDebug}, {"TrAcE", Level::kTrace},
        {"verbose", std::nullopt}, {"", std::nullopt},       {"info ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.name), c.level) << c.name;
    EXPECT_EQ(LevelName(Level::kWarn), "warning");
    EXPECT_EQ(LevelName(Level::kError), "error");
}

// Unlike level names, the format is case-sensitive and cannot fail: anything tried here other than
// "json" falls back to text.
TEST(LevelTest, OnlyExactJsonSelectsJson) {
    EXPECT_EQ(ParseFormat("json"), Format::kJson);
    EXPECT_EQ(ParseFormat("JSON"), Format::kText);
    EXPECT_EQ(ParseFormat("text"), Format::kText);
    EXPECT_EQ(ParseFormat(""), Format::kText);
}

// The level, msg and time members are sorted in among the caller's fields, with capitals before
// small letters, so userLocale ends up after time. A field without a value becomes null, while an
// empty string stays "".
TEST(LineFormatTest, JsonMembersSortedAndEscaped) {
    ZoneGuard utc("UTC0");
    EXPECT_EQ(Line(Format::kJson, Level::kInfo, "a <b> & \"c\"\n",
                   {{"userLocale", "id-ID"}, {"AppID", "<x&y>"}, {"Error", std::nullopt}, {"deviceOS", ""}}),
              R"({"AppID":"\u003cx\u0026y\u003e","Error":null,"deviceOS":"","level":"info",)"
              R"("msg":"a \u003cb\u003e \u0026 \"c\"\n","time":"2026-12-20T14:13:05Z","userLocale":"id-ID"})"
              "\n");
}

TEST(LineFormatTest, JsonKeepsEveryLineValid) {
    ZoneGuard utc("UTC0");
    EXPECT_EQ(Line(Format::kJson, Level::kError, "caf\xC3\xA9 \x01\xFF\\", {{"msg", "shadow"}}),
              R"({"fields.msg":"shadow","level":"error","msg":"café \u0001\ufffd\\","time":"2026-12-20T14:13:05Z"})"
              "\n");
}

TEST(LineFormatTest, TimeCarriesTheLocalOffset) {
    {
        // POSIX zone strings count westwards, so the sign is the reverse of the printed offset:
        // WIB-7 is +07:00 and turns 14:13:05 UTC into 21:13:05. XST+3:30 below is -03:30 and gives
        // 10:43:05.
        ZoneGuard zone("WIB-7");
        EXPECT_NE(Line(Format::kJson, Level::kInfo, "m", {}).find(R"("time":"2026-12-20T21:13:05+07:00")"),
                  std::string::npos);
    }
    {
        ZoneGuard zone("XST+3:30");
        EXPECT_NE(Line(Format::kJson, Level::kInfo, "m", {}).find(R"("time":"2026-12-20T10:43:05-03:30")"),
                  std::string::npos);
    }
}

TEST(LineFormatTest, WarnIsWrittenWarning) {
    ZoneGuard utc("UTC0");
    EXPECT_NE(Line(Format::kJson, Level::kWarn, "m", {}).find(R"("level":"warning")"), std::string::npos);
    EXPECT_NE(Line(Format::kText, Level::kWarn, "m", {}).find(" level=warning "), std::string::npos);
}

// Text lines start with time, level and msg, and only the remaining fields are sorted. A value
// such as 5f0c-ab.1 stays bare, while an empty value or one with spaces, quotes or an equals sign
// is quoted. A field without a value is written as "<nil>". Error and error are separate keys.
TEST(LineFormatTest, TextShape) {
    ZoneGuard utc("UTC0");
    EXPECT_EQ(Line(Format::kText, Level::kError, "AuthHandler::Login -> Failed to login",
                   {{"platform", "web"},
                    {"Method", "HTTPStatLogger"},
                    {"AppID", ""},
                    {"Error", std::nullopt},
                    {"error", "say \"no\" a=b"},
                    {"UserID", "5f0c-ab.1"}}),
              R"(time="2026-12-20T14:13:05Z" level=error msg="AuthHandler::Login -> Failed to login" AppID="")"
              R"( Error="<nil>" Method=HTTPStatLogger UserID=5f0c-ab.1 error="say \"no\" a=b" platform=web)"
              "\n");
    EXPECT_EQ(Line(Format::kText, Level::kInfo, "ok", {}), "time=\"2026-12-20T14:13:05Z\" level=info msg=ok\n");
}

TEST(ProcessLogTest, LinePrefixedWithLocalTime) {
    ZoneGuard zone("WIB-7");
    EXPECT_EQ(ProcessLogLine("Server starting on port 8080", FixedTime()),
              "2026/12/20 21:13:05 Server starting on port 8080\n");
    // A message that already ends in a newline does not get a second one.
    EXPECT_EQ(ProcessLogLine("done\n", FixedTime()), "2026/12/20 21:13:05 done\n");
}

// Values are written as they are, without quotes or escapes, so the result is for reading and
// cannot be parsed back reliably.
TEST(FormatMapValuesTest, KeysSorted) {
    EXPECT_EQ(FormatMapValues({{"RequestPath", "/x"}, {"RequestMethod", "GET"}, {"ResponseStatusCode", "200"}}),
              "map[RequestMethod:GET RequestPath:/x ResponseStatusCode:200]");
    EXPECT_EQ(FormatMapValues({{"stack_trace", "a b"}, {"error", ""}}), "map[error: stack_trace:a b]");
    EXPECT_EQ(FormatMapValues({}), "map[]");
}

// Captures the lines of the process logger and puts its settings back afterwards.
class LoggerOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The view is copied into a string, because the vector outlives the call. The lambda holds
        // this, so TearDown has to remove it before the fixture is destroyed.
        SetOutputForTesting([this](std::string_view line) { lines_.emplace_back(line); });
    }
    void TearDown() override {
        SetOutputForTesting({});
        // Returns to info and text, so a test does not inherit the level or format of the one
        // before it.
        ASSERT_TRUE(Configure("info", "text").has_value());
    }
    // The line with its time member replaced, for exact comparison.
    std::string Line(std::size_t i) const {
        // Accepts Z or a numeric offset, since these tests run in whatever zone the machine has.
        // Only JSON lines are masked by it.
        static const std::regex kTime(R"re("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")re");
        return std::regex_replace(lines_.at(i), kTime, R"("time":"T")");
    }
    std::vector<std::string> lines_;
};

TEST_F(LoggerOutputTest, LevelFilters) {
    ASSERT_TRUE(Configure("ERROR", "json").has_value());
    EXPECT_FALSE(Enabled(Level::kInfo));
    EXPECT_TRUE(Enabled(Level::kError));
    EXPECT_TRUE(Enabled(Level::kFatal));
    NonContext().Infof("suppressed {}", 1);
    FromContext(Context()).Info("suppressed");
    FromContext(Context()).Warn("suppressed");
    FromContext(Context()).Error("kept");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(Line(0), R"({"level":"error","msg":"kept","time":"T"})"
                       "\n");

    // A new Configure takes effect on the next line, even though lines were already written under
    // the old level.
    ASSERT_TRUE(Configure("warning", "json").has_value());
    FromContext(Context()).Warnf("w{}", 2);
    FromContext(Context()).Debug("suppressed");
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(Line(1), R"({"level":"warning","msg":"w2","time":"T"})"
                       "\n");
}

TEST_F(LoggerOutputTest, BadLevelIsRefusedByName) {
    auto configured = Configure("verbose", "json");
    ASSERT_FALSE(configured.has_value());
    EXPECT_NE(configured.error().message().find("\"verbose\""), std::string::npos);
    EXPECT_EQ(CurrentLevel(), Level::kInfo);  // unchanged
    // EXPECT_EXIT runs the statement in a child process, so the exit with code 1 does not end the
    // test run. The last argument is matched against what the child writes to stderr.
    EXPECT_EXIT(logger::Setup("verbose", "json"), ::testing::ExitedWithCode(1), "verbose");
}

TEST_F(LoggerOutputTest, NonContextErrorIsNull) {
    ASSERT_TRUE(Configure("info", "json").has_value());
    // Passing nullptr still writes the Error member, as null. A line from Infof has no such member
    // at all.
    NonContext().Errorf(nullptr, "Recovered from panic {}", FormatMapValues({{"error", "x"}, {"stack_trace", "t"}}));
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(Line(0),
              R"({"Error":null,"level":"error","msg":"Recovered from panic map[error:x stack_trace:t]","time":"T"})"
              "\n");
}

TEST_F(LoggerOutputTest, ContextLoggerErrorfCarriesTheError) {
    ASSERT_TRUE(Configure("info", "json").has_value());
    const ContextLogger log({{"Method", "M"}, {"CorrelationID", "c-1"}});
    const Error err = Error::NotFound().Wrap("user not found");
    // The error belongs to this one line: the Infof after it keeps the logger's own fields but has
    // no Error member.
    log.Errorf(err, "failed {} times", 3);
    log.Infof("done");
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(Line(0), R"({"CorrelationID":"c-1","Error":"user not found: record not found","Method":"M",)"
                       R"("level":"error","msg":"failed 3 times","time":"T"})"
                       "\n");
    EXPECT_EQ(Line(1), R"({"CorrelationID":"c-1","Method":"M","level":"info","msg":"done","time":"T"})"
                       "\n");
}

TEST_F(LoggerOutputTest, PlainEntryWithError) {
    ASSERT_TRUE(Configure("info", "json").has_value());
    const Error err = Error::Internal("bad <password>");
    // An entry given its error through WithError writes it under the small-letter key error,
    // whereas the Errorf overloads that take an error use Error.
    FromContext(Context()).WithError(err).Errorf("AuthHandler::Login -> {}", "Failed to login");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(Line(0), R"({"error":"bad \u003cpassword\u003e","level":"error",)"
                       R"("msg":"AuthHandler::Login -\u003e Failed to login","time":"T"})"
                       "\n");
}

TEST_F(LoggerOutputTest, ContextLoggerHasTheContextFieldsAndMethod) {
    ASSERT_TRUE(Configure("info", "text").has_value());
    const Context ctx = appcontext::WithValue(Context(), appcontext::kCorrelationID, "abc-123");
    const ContextLogger log = NewContextLogger(ctx, "HTTPStatLogger");
    // Ten fields come from the context and Method is added last. Only the correlation ID was set,
    // yet the others are still written, with empty values.
    ASSERT_EQ(log.fields().size(), 11u);
    EXPECT_EQ(log.fields().back().first, "Method");
    log.Infof("CompletedHTTPRequest {}", FormatMapValues({{"RequestMethod", "GET"}}));
    ASSERT_EQ(lines_.size(), 1u);
    static const std::regex kShape(
        R"(time="[^"]+" level=info msg="CompletedHTTPRequest map\[RequestMethod:GET\]" AppID="" AppType="")"
        R"( AppVersion="" CorrelationID=abc-123 DepartmentID="" Method=HTTPStatLogger OrganizationIDKey="")"
        R"( UserID="" deviceOS="" platform="" userLocale=""\n)");
    EXPECT_TRUE(std::regex_match(lines_[0], kShape)) << lines_[0];
}

// A batching thread's lines reach fd 1 only when flushed or when the next would overflow a pipe's atomic
// write, whole and in order; fd 1 is a pipe for the test's duration.
TEST(LineBatchTest, LinesWaitForTheFlushAndKeepTheirOrder) {
    int fds[2];
    // Non-blocking, so that reading the empty pipe returns at once and drain records an empty
    // string instead of hanging.
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    // Keeps a second descriptor for the real stdout, from which fd 1 is restored after the thread
    // has ended.
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
    std::vector<std::string> reads;
    auto drain = [&] {
        char buf[PIPE_BUF * 2];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        reads.emplace_back(n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string());
    };
    ASSERT_TRUE(Configure("info", "text").has_value());
    // Batching is switched on inside a thread of its own, so the mode does not stay on for the
    // main test thread. The join must come before fd 1 is restored, or late lines would miss the
    // pipe.
    std::thread([&] {
        BatchLines();
        NonContext().Infof("one");
        NonContext().Infof("two");
        drain();  // nothing yet
        FlushLines();
        drain();
        // Each line is half of PIPE_BUF plus its time, level and msg prefix, so one fits and two
        // do not. With a PIPE_BUF of 4096 that is twice 2048 and the prefixes on top.
        const std::string wide(PIPE_BUF / 2, 'w');
        NonContext().Infof("{}", wide);
        NonContext().Infof("{}", wide);  // does not fit: the first goes out alone
        drain();
        FlushLines();
        drain();
    }).join();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(fds[0]);
    ::close(fds[1]);
    // Checked only now that fd 1 is the real stdout again, so failure messages do not end up in
    // the pipe.
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(reads[0], "");
    const std::regex two_lines(R"(time="[^"]+" level=info msg=one\ntime="[^"]+" level=info msg=two\n)");
    EXPECT_TRUE(std::regex_match(reads[1], two_lines)) << reads[1];
    // The prefix of these lines contains no w, so the count shows that each read held exactly one
    // wide line. Drain's buffer has room for both, so two lines written together would show up as
    // double the count.
    EXPECT_EQ(std::count(reads[2].begin(), reads[2].end(), 'w'), PIPE_BUF / 2);
    EXPECT_EQ(std::count(reads[3].begin(), reads[3].end(), 'w'), PIPE_BUF / 2);
}

}  // namespace
}  // namespace kelvora::logger
