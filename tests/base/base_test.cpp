// Errors, contexts, duration texts, JSON output and the log line.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "testkit/env_guard.hpp"

namespace inkfold {
namespace {

// Exercises the base layer: error chains, quoting, duration texts, JSON output, log lines and
// contexts that end by cancel or deadline. Detail is a payload hung on an error, so that the first
// test can fetch it back by type through two layers of wrapping. The other tests build their own
// inputs, and the time zone test changes the process environment and clears TZ again at its end.
// Contexts are checked without sleeps: a cancel takes effect before the call returns, and
// deadlines are awaited with a bound.
struct Detail {
  int code;
};

TEST(ErrorTest, WrappingKeepsIdentityAndType) {
  static const Error kSentinel = Error::sentinel("no work available");
  // The sentinel is the cause here, but its text does not show up in the message, which stays
  // "stalled". It can be found by identity alone.
  Error inner = Error::typedWithCause("stalled", Detail{7}, kSentinel);
  Error outer = Error::wrap("claim", Error::wrap("poll", inner));
  EXPECT_EQ(outer.message(), "claim: poll: stalled");
  // The search has to pass both wraps and then the typed error's cause before it reaches the
  // sentinel.
  EXPECT_TRUE(outer.is(kSentinel));
  EXPECT_FALSE(outer.is(Error("no work available")));  // same text, different identity
  ASSERT_NE(outer.as<Detail>(), nullptr);
  EXPECT_EQ(outer.as<Detail>()->code, 7);
  EXPECT_EQ(Error("x").as<Detail>(), nullptr);
}

TEST(ErrorTest, QuoteLikeGo) {
  EXPECT_EQ(quote("Run"), "\"Run\"");
  EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote("tab\there\n"), "\"tab\\there\\n\"");
  // The valid UTF-8 text at the end passes unchanged, while a control byte or a stray byte is
  // written as a \x escape.
  EXPECT_EQ(quote(std::string("\x01", 1)), "\"\\x01\"");
  EXPECT_EQ(quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(quote("中文"), "\"中文\"");
}

TEST(DurationTest, ParseTable) {
  using std::chrono::nanoseconds;
  // Expected values are whole nanoseconds, so 1.5s must give exactly 1500000000. A bare "0" is
  // accepted without a unit, although "2" is refused below.
  struct Case {
    const char* text;
    int64_t ns;
  } ok[] = {{"0", 0},           {"1m30s", 90'000'000'000},   {"1.5s", 1'500'000'000}, {"500ms", 500'000'000},
            {"200ms", 200'000'000}, {"250µs", 250'000},       {"3us", 3'000},          {"-2s", -2'000'000'000},
            {"1h", 3'600'000'000'000}, {".5s", 500'000'000}, {"2ns", 2},              {"+1s", 1'000'000'000}};
  for (const auto& c : ok) {
    auto d = parseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
  // The last text is well formed but overflows: 9999999999999 hours is about 3.6e25 ns, far above
  // the int64 limit of about 9.2e18.
  for (const char* bad : {"", "2", "1.5", "s", "1x", "1s2", ".s", "-", "1..5s", "9999999999999h"}) {
    EXPECT_FALSE(parseDuration(bad).has_value()) << bad;
  }
}

TEST(DurationTest, FormatTable) {
  using namespace std::chrono;
  EXPECT_EQ(formatDuration(nanoseconds(0)), "0s");
  // Once a larger unit is used the smaller ones are written even when zero, hence 30m0s and
  // 2h0m1s. Below one second the unit changes instead, so 1500 microseconds is 1.5ms.
  EXPECT_EQ(formatDuration(minutes(30)), "30m0s");
  EXPECT_EQ(formatDuration(seconds(90)), "1m30s");
  EXPECT_EQ(formatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(formatDuration(milliseconds(250)), "250ms");
  EXPECT_EQ(formatDuration(microseconds(1500)), "1.5ms");
  EXPECT_EQ(formatDuration(nanoseconds(999)), "999ns");
  EXPECT_EQ(formatDuration(hours(2) + seconds(1)), "2h0m1s");
  EXPECT_EQ(formatDuration(-seconds(3)), "-3s");
}

TEST(JsonTest, HtmlEscapingAndInvalidUtf8) {
  Json j = Json::object();
  j["b"] = "<a & b>";
  j["a"] = std::string("x\xff" "y");
  EXPECT_EQ(dumpJson(j), "{\"b\":\"\\u003ca \\u0026 b\\u003e\",\"a\":\"x\xEF\xBF\xBDy\"}");
  // Turning HTML escaping off does not turn off the repair of the invalid byte. Key b stays ahead
  // of a in both outputs, as inserted.
  EXPECT_EQ(dumpJson(j, {.indent = -1, .escapeHtml = false}), "{\"b\":\"<a & b>\",\"a\":\"x\xEF\xBF\xBDy\"}");
  EXPECT_FALSE(parseJson("{\"a\":").has_value());
}

TEST(LogTest, LineShapeAndOrder) {
  std::ostringstream out;
  Logger logger(out);
  logger.warn("agent started", {{"node_id", "n1"}, {"slots", Json(3)}, {"error", Error("boom <x>")}});
  std::string line = out.str();
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  auto parsed = Json::parse(line);
  std::vector<std::string> keys;
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "node_id", "slots", "error"}));
  EXPECT_EQ(parsed["level"], "WARN");
  // Parsing would undo an escaped < as well, so this check alone cannot tell the two forms apart;
  // the raw line is searched next.
  EXPECT_EQ(parsed["error"], "boom <x>");
  EXPECT_NE(line.find("boom <x>"), std::string::npos);  // log values are not HTML-escaped
}

TEST(LogTest, Rfc3339Time) {
  // The Windows C runtime reads TZ only as a name and a fixed offset west of UTC.
#ifdef _WIN32
  const char* utc = "UTC0";
  // The sign counts west of UTC, so CST-8 means eight hours east and prints as +08:00.
  const char* shanghai = "CST-8";
  const char* stJohns = "NST3:30";
#else
  const char* utc = "UTC";
  const char* shanghai = "Asia/Shanghai";
  const char* stJohns = "America/St_Johns";
#endif
  testkit::EnvGuard env;
  env.set("TZ", utc);
  // The C runtime may keep the zone it read earlier, so tzset has to follow each change of TZ.
  tzset();
  EXPECT_EQ(formatRfc3339Local(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatRfc3339Local(1'500'000'000), "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(formatRfc3339Local(123'456'789), "1970-01-01T00:00:00.123456789Z");
  env.set("TZ", shanghai);
  tzset();
  EXPECT_EQ(formatRfc3339Local(10'000'000), "1970-01-01T08:00:00.01+08:00");
  env.set("TZ", stJohns);
  tzset();
  // Midnight UTC minus 3:30 is 20:30 on the day before, which covers a date change and an offset
  // that is not a whole hour.
  EXPECT_EQ(formatRfc3339Local(0), "1969-12-31T20:30:00-03:30");
  env.unset("TZ");
  tzset();
}

TEST(ContextTest, CancelPropagatesToChildrenAndCallbacks) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  Context detached = Context::withoutCancel(child);
  std::atomic<int> fired{0};
  // The handle must stay in scope, because dropping it removes the callback.
  auto handle = child.onDone([&] { fired++; });
  EXPECT_FALSE(child.done());
  cancelParent();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.err()->is(errCanceled()));
  // No wait is needed: callbacks of the child have run by the time cancelParent returns.
  EXPECT_EQ(fired.load(), 1);
  cancelChild();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(detached.done());
  // A callback registered after the end runs at once.
  auto late = child.onDone([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(ContextTest, DeadlineEndsContextAndKeepsIntermediateAlive) {
  // The outer timeout context is a temporary that nothing here keeps. The inner one has to hold on
  // to it, or the 30 ms deadline would never arrive.
  auto [inner, cancel] = Context::withCancel(Context::withTimeout(Context::background(), std::chrono::milliseconds(30)).first);
  EXPECT_TRUE(inner.waitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(inner.err()->is(errDeadlineExceeded()));
  auto [t, c2] = Context::withTimeout(Context::background(), std::chrono::hours(1));
  EXPECT_FALSE(t.waitFor(std::chrono::milliseconds(10)));
  // A custom reason is reported by cause(), while err() still says canceled, so callers that test
  // for cancellation keep working.
  c2.cancelWith(Error("renewal gave up"));
  EXPECT_TRUE(t.err()->is(errCanceled()));
  EXPECT_EQ(t.cause()->message(), "renewal gave up");
}

TEST(ContextTest, RemovedCallbackDoesNotRun) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  bool ran = false;
  { auto h = ctx.onDone([&] { ran = true; }); }
  // The handle died at the end of the block above, so the cancel finds no callback to run.
  cancel();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace inkfold
