// The pacing of claims against a failing coordinator: the back-off schedule, Retry-After, and the
// claim-failure log that stays short however long an outage lasts.
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "net/retry_after.hpp"
#include "runner/backoff.hpp"
#include "testkit/http_date.hpp"

namespace inkfold {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(ClaimBackoffTest, GrowsFromThePollIntervalToTheCapWithFullJitter) {
  struct Case {
    nanoseconds poll;
    int failures;
    double unit;
    nanoseconds want;
  } cases[] = {
      {2s, 1, 0.0, 2s},      // never sooner than a healthy node's next claim
      {2s, 1, 0.5, 3s},      // uniform over [2 s, 4 s]
      {2s, 1, 0.999999, 4s - 2us},
      {2s, 2, 0.999999, 8s - 6us},
      {2s, 3, 0.5, 9s},      // [2 s, 16 s]
      {2s, 4, 1.0, 32s},
      {2s, 5, 1.0, 60s},     // 64 s capped
      {2s, 5, 0.5, 31s},     // the cap bounds the range, not just the top
      {2s, 1000, 1.0, 60s},  // no overflow however long the outage
      {2s, 1000, 0.0, 2s},
      {90s, 3, 0.7, 90s},    // a poll interval beyond the cap is kept as it is
      {20ms, 3, 1.0, 160ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "poll " << c.poll.count() << " failures " << c.failures << " unit " << c.unit);
    auto got = claimBackoff(c.poll, c.failures, c.unit);
    EXPECT_NEAR(static_cast<double>(got.count()), static_cast<double>(c.want.count()), 1e3);
  }
  // Over many draws the waits cover the whole range, not a corner of it.
  nanoseconds least = 1h, most = 0s;
  for (int i = 0; i < 1000; ++i) {
    auto got = claimBackoff(2s, 3, i / 1000.0);
    least = std::min(least, got);
    most = std::max(most, got);
  }
  EXPECT_LT(least, 2100ms);
  EXPECT_GT(most, 15900ms);
}

TEST(RetryAfterTest, SecondsAndAllThreeDateForms) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::string value;
    std::optional<std::chrono::seconds> want;
  } cases[] = {
      {"120", 120s},
      {" 0 ", 0s},
      {"99999999999999999999999", std::chrono::seconds(365LL * 24 * 3600)},
      {"Sun, 06 Nov 1994 08:51:37 GMT", 120s},
      {"Sunday, 06-Nov-94 08:49:47 GMT", 10s},
      {"Sun Nov  6 08:49:57 1994", 20s},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0s},  // already past
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parseRetryAfter(c.value, now), c.want);
  }
  const auto real = std::chrono::system_clock::now();
  EXPECT_EQ(parseRetryAfter(testkit::httpDate(std::chrono::floor<std::chrono::seconds>(real) + 30s), real), 30s);
}

Error answered(int status, std::optional<std::chrono::seconds> retryAfter = std::nullopt) {
  return decodeAPIError(status, "", retryAfter);
}

TEST(ClaimPacerTest, BacksOffOnlyWhenTheCoordinatorIsAwayOrOverloaded) {
  const Error transport = Error::typedWithCause("Post \"x\": connection refused", APIFailure{},
                                                Error("connection refused"));
  struct Case {
    const char* name;
    Error err;
    bool backsOff;
  } cases[] = {
      {"no answer", transport, true},
      {"500", answered(500), true},
      {"503", answered(503), true},
      {"429", answered(429), true},
      {"404", answered(404), false},
      {"unauthorized", decodeAPIError(401, R"({"error":{"code":"unauthorized"}})"), false},
      {"undecodable answer", Error::wrap("decode API response", Error("unexpected end")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claimFailureBacksOff(Error::wrap("claim", c.err)), c.backsOff);
    ClaimPacer pacer(2s);
    auto now = Clock::now();
    for (int i = 1; i <= 3; ++i) {
      auto f = pacer.failed(c.err, now, 1.0);
      if (c.backsOff) {
        ASSERT_TRUE(f.wait.has_value());
        EXPECT_EQ(*f.wait, nanoseconds(2s) * (1 << i));
      } else {
        EXPECT_FALSE(f.wait.has_value());  // the next regular poll tick
      }
    }
  }
}

TEST(ClaimPacerTest, RetryAfterIsHonouredUpToTenMinutesAndSpreadOverAPollInterval) {
  struct Case {
    const char* name;
    Error err;
    double unit;
    nanoseconds want;
  } cases[] = {
      {"longer than the back-off", answered(503, 30s), 0.0, 30s},
      {"spread after it", answered(429, 30s), 0.5, 31s},
      {"shorter than the back-off", answered(503, 1s), 1.0, 4s},
      {"capped", answered(503, 3600s), 0.0, 10min},
      {"ignored on a 500", answered(500, 30s), 0.0, 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimPacer pacer(2s);
    auto f = pacer.failed(c.err, Clock::now(), c.unit);
    ASSERT_TRUE(f.wait.has_value());
    EXPECT_EQ(*f.wait, c.want);
  }
}

TEST(ClaimPacerTest, ALongOutageLogsItsFirstFailureThenAtMostOnceAMinute) {
  ClaimPacer pacer(2s);
  const auto t0 = Clock::now();
  const Error down = answered(503);
  using Record = ClaimPacer::Record;
  std::vector<std::pair<Record, int64_t>> records;
  // One failure every 10 s for five minutes.
  for (int i = 0; i < 30; ++i) {
    auto f = pacer.failed(down, t0 + i * 10s, 0.0);
    if (f.record != Record::kNone) records.emplace_back(f.record, f.repeats);
  }
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0], std::make_pair(Record::kFirst, int64_t{0}));
  for (size_t i = 1; i < records.size(); ++i) EXPECT_EQ(records[i], std::make_pair(Record::kRepeated, int64_t{6}));
  // Another error is news: written at once, and its repeats counted on their own.
  const Error refused = Error::typedWithCause("Post \"x\": connection refused", APIFailure{}, Error("refused"));
  EXPECT_EQ(pacer.failed(refused, t0 + 300s, 0.0).record, Record::kFirst);
  EXPECT_EQ(pacer.failed(refused, t0 + 330s, 0.0).record, Record::kNone);
  auto f = pacer.failed(refused, t0 + 360s, 0.0);
  EXPECT_EQ(f.record, Record::kRepeated);
  EXPECT_EQ(f.repeats, 2);
  // The answer that ends the run reports it once and resets everything.
  auto recovered = pacer.answered(t0 + 365s);
  ASSERT_TRUE(recovered.has_value());
  EXPECT_EQ(recovered->failures, 33);
  EXPECT_EQ(recovered->lasted, 365s);
  EXPECT_FALSE(pacer.answered(t0 + 367s).has_value());
  auto again = pacer.failed(down, t0 + 370s, 1.0);
  EXPECT_EQ(again.record, Record::kFirst);
  EXPECT_EQ(again.wait, nanoseconds(4s));  // the back-off starts over
}

}  // namespace
}  // namespace inkfold
