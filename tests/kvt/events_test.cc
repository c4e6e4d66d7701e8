// The lines of kvt watch and kvt log, and the times --since takes, as pure
// functions.
#include "kvt/events.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace kvt {
namespace {

// Tests how an event record becomes one line of text or one JSON object, and how times are written
// and read as milliseconds since 1970 in UTC. The current time is passed in as an argument, so
// results do not depend on the clock. The helper zeroes the record and copies at most one byte
// less than each field holds, so its strings always end in a NUL.
prkvt_event event(int32_t kind, const char *key, const char *new_key, const char *writer,
                  int64_t time_ms, uint64_t seq) {
  prkvt_event e{};
  e.kind = kind;
  e.seq = seq;
  e.time_ms = time_ms;
  std::strncpy(e.key, key, sizeof e.key - 1);
  std::strncpy(e.new_key, new_key, sizeof e.new_key - 1);
  std::strncpy(e.writer, writer, sizeof e.writer - 1);
  return e;
}

// 2026-12-30T14:05:00.123Z
constexpr int64_t kAt = 1798639500123;

// Spaces separate the fields of a line, so a space inside a key or writer is written as \x20, and
// control bytes are escaped too. An empty writer shows as "-", and a writer really named "-" as
// \x2d, which keeps the two apart. JSON needs valid UTF-8: a key that is not gets its bad bytes
// escaped, with the exact bytes in "key_hex".
TEST(events, lines_and_json) {
  struct {
    prkvt_event e;
    const char *line;
    const char *json;
  } cases[] = {
      {event(PRKVT_EVENT_CHANGED, "SYSTEM.app.port", "", "alice", kAt, 42),
       "2026-12-30T14:05:00.123Z changed SYSTEM.app.port alice",
       R"({"time":"2026-12-30T14:05:00.123Z","time_ms":1798639500123,"seq":42,)"
       R"("kind":"changed","key":"SYSTEM.app.port","writer":"alice"})"},
      {event(PRKVT_EVENT_MOVED, "SYSTEM.a", "SYSTEM.b", "bob", 5, 7),
       "1970-01-01T00:00:00.005Z moved SYSTEM.a -> SYSTEM.b bob",
       R"({"time":"1970-01-01T00:00:00.005Z","time_ms":5,"seq":7,"kind":"moved",)"
       R"("key":"SYSTEM.a","new_key":"SYSTEM.b","writer":"bob"})"},
      {event(PRKVT_EVENT_CREATED, "SYSTEM.with space", "", "", kAt, 1),
       "2026-12-30T14:05:00.123Z created SYSTEM.with\\x20space -",
       R"({"time":"2026-12-30T14:05:00.123Z","time_ms":1798639500123,"seq":1,)"
       R"("kind":"created","key":"SYSTEM.with space","writer":""})"},
      {event(PRKVT_EVENT_DELETED, "SYSTEM.x\x1b[2J", "", "a b", kAt, 2),
       "2026-12-30T14:05:00.123Z deleted SYSTEM.x\\x1b[2J a\\x20b",
       R"({"time":"2026-12-30T14:05:00.123Z","time_ms":1798639500123,"seq":2,)"
       R"("kind":"deleted","key":"SYSTEM.x\u001b[2J","writer":"a b"})"},
      {event(PRKVT_EVENT_SECURITY, "SYSTEM.\xed\xa0\x80", "", "-", kAt, 3),
       "2026-12-30T14:05:00.123Z security SYSTEM.\\xed\\xa0\\x80 \\x2d",
       R"({"time":"2026-12-30T14:05:00.123Z","time_ms":1798639500123,"seq":3,)"
       R"("kind":"security","key":"SYSTEM.\\xed\\xa0\\x80","key_hex":"53595354454d2eeda080",)"
       R"("writer":"-"})"},
      // A resync is shown at the time it came.
      {event(PRKVT_EVENT_RESYNC, "SYSTEM.app", "", "", 0, 0),
       "2026-12-30T14:05:00.123Z resync SYSTEM.app -",
       R"({"time":"2026-12-30T14:05:00.123Z","kind":"resync","key":"SYSTEM.app"})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // The second argument is used only by the resync row, whose own time is 0. The moved row keeps
    // its time of 5 ms although kAt is passed as well.
    EXPECT_EQ(event_line(c.e, kAt), c.line);
    EXPECT_EQ(event_json(c.e, kAt), c.json);
  }
}

TEST(events, iso_time_in_utc_with_milliseconds) {
  EXPECT_EQ(iso_time(0), "1970-01-01T00:00:00.000Z");
  // A leap day in a century year: 2000 divides by 400, so it has a February 29.
  EXPECT_EQ(iso_time(951782400000), "2000-02-29T00:00:00.000Z");
  EXPECT_EQ(iso_time(4102444799999), "2099-12-31T23:59:59.999Z");
  // Times before 1970 round down to the second: -1 ms is second -1 plus 999 ms, not a negative
  // fraction.
  EXPECT_EQ(iso_time(-1), "1969-12-31T23:59:59.999Z");
}

// A time without an offset is taken as UTC, and an offset is subtracted: 16:05+02:00 is 14:05Z,
// and 00:30+10:25 falls back to 14:05 on the day before. A fraction is read by place, so .1 is 100
// ms, and digits after the third do not change the result.
TEST(events, times_since_take_iso_dates_times_and_ages) {
  // Ages count back from this fixed moment, so 10m is exactly 600000 ms less.
  const int64_t now = kAt;
  struct {
    const char *text;
    // No value marks a text that must be refused. That covers ages without a unit or with a sign,
    // a bare date with a zone, and an hour without minutes. The age 9999999999d is refused too,
    // although its roughly 8.64e17 ms would fit in 64 bits.
    std::optional<int64_t> ms;
  } cases[] = {
      {"2026-12-30", 1798588800000},
      {"2026-12-30T14:05", 1798639500000},
      {"2026-12-30T14:05:00", 1798639500000},
      {"2026-12-30 14:05:00", 1798639500000},
      {"2026-12-30T14:05:00Z", 1798639500000},
      {"2026-12-30t14:05:00z", 1798639500000},
      {"2026-12-30T14:05:00.123Z", kAt},
      {"2026-12-30T14:05:00.1Z", 1798639500100},
      {"2026-12-30T14:05:00.123456Z", kAt},
      {"2026-12-30T14:05:00,123Z", kAt},
      {"2026-12-30T16:05:00.123+02:00", kAt},
      {"2026-12-30T16:05:00.123+0200", kAt},
      {"2026-12-30T16:05:00.123+02", kAt},
      {"2026-12-30T08:35:00.123-05:30", kAt},
      {"2026-12-31T00:30+10:25", 1798639500000},
      {"2024-02-29", 1709164800000},
      {"30s", now - 30000},
      {"10m", now - 600000},
      {"2h", now - 7200000},
      {"3d", now - 3 * 86400000LL},
      {"1w", now - 7 * 86400000LL},
      {"0s", now},
      // Refused.
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"10", std::nullopt},
      {"m", std::nullopt},
      {"-10m", std::nullopt},
      {"10y", std::nullopt},
      {"1.5h", std::nullopt},
      {"9999999999d", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-02-29", std::nullopt},
      {"2026-12-32", std::nullopt},
      {"2026-12-30T24:00", std::nullopt},
      {"2026-12-30T14:60", std::nullopt},
      {"2026-12-30T14", std::nullopt},
      {"2026-12-30T14:05:00.", std::nullopt},
      {"2026-12-30T14:05:00+2", std::nullopt},
      {"2026-12-30T14:05:00+24:00", std::nullopt},
      {"2026-12-30T14:05:00Zx", std::nullopt},
      {"2026-12-30Z", std::nullopt},
      {"26-12-30", std::nullopt},
      {" 2026-12-30", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    checked<int64_t> t = parse_time(c.text, now);
    // Both sides must agree before either optional is dereferenced below.
    ASSERT_EQ(t.value.has_value(), c.ms.has_value()) << t.error;
    if (c.ms) {
      EXPECT_EQ(*t.value, *c.ms);
    } else {
      // Every refusal gives the same message, quoting the input as typed, whatever part of it was
      // wrong.
      EXPECT_EQ(t.error, "\"" + std::string(c.text) +
                             "\" is not a time: give an ISO 8601 date or date and time "
                             "(2026-12-30, 2026-12-30T14:05:00Z, 2026-12-30T16:05+02:00) or "
                             "an age (30s, 10m, 2h, 3d, 1w)");
    }
  }
}

}  // namespace
}  // namespace kvt
