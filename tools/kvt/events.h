// Watch events and history entries as kvt watch and kvt log show them, and
// the times kvt log --since takes. Pure functions: no registry, no I/O.
//
// A line for people, fields split by single spaces (each name escaped as
// owner_field escapes it, so that the line always splits back):
//
//   2026-12-30T14:05:00.123Z changed SYSTEM.app.port alice
//   2026-12-30T14:05:01.004Z moved SYSTEM.app.a -> SYSTEM.app.b alice
//
// and for scripts one JSON object on one line:
//
//   {"time":"2026-12-30T14:05:00.123Z","time_ms":1798639500123,"seq":42,
//    "kind":"changed","key":"SYSTEM.app.port","writer":"alice"}
//
// ("new_key" for a move; a name that is not well-formed UTF-8 escaped, with
// its bytes in "key_hex", "new_key_hex" or "writer_hex" beside it). A resync
// carries no time of its own: it is shown with the time it was received
// (now_ms), "-" for its writer, and in JSON without time_ms, seq and writer.
#ifndef KVT_TOOLS_KVT_EVENTS_H
#define KVT_TOOLS_KVT_EVENTS_H

#include <cstdint>
#include <string>
#include <string_view>

#include "kvt/value.h"
#include "platform/prkvt.h"

namespace kvt {

// created, changed, deleted, moved, security, resync, or "kind N".
std::string event_kind(int32_t kind);
// ISO 8601 in UTC with milliseconds: 2026-12-30T14:05:00.123Z.
std::string iso_time(int64_t ms);

std::string event_line(const prkvt_event &e, int64_t now_ms);
std::string event_json(const prkvt_event &e, int64_t now_ms);

// A time as kvt log --since takes it, in ms since the epoch:
//   an ISO 8601 date (2026-12-30, midnight UTC), or a date and time
//   (2026-12-30T14:05, 2026-12-30T14:05:00, 2026-12-30T14:05:00.250, "T" or
//   a space between them) in UTC, or with "Z" or an offset (+02:00, +0200,
//   +02, -05:00) after it;
//   or an age before now_ms: a whole number and s, m, h, d or w (30s, 10m,
//   2h, 3d, 1w).
// The error says what is taken when text is none of these.
checked<int64_t> parse_time(std::string_view text, int64_t now_ms);

// One field of a line of fields: escaped, a space as \x20, "-" for an empty
// text and \x2d for "-" itself.
std::string field_text(std::string_view text);

}  // namespace kvt

#endif
