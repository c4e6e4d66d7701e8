#include "kvt/events.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace kvt {
namespace {

using json = nlohmann::ordered_json;

std::string text_of(const char *field, size_t size) {
  return std::string(field, strnlen(field, size));
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int days_in_month(int64_t y, int64_t m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads exactly n digits at text[at...] into *value.
bool digits(std::string_view text, size_t &at, size_t n, int64_t *value) {
  if (at + n > text.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[at + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  at += n;
  *value = v;
  return true;
}

bool take(std::string_view text, size_t &at, char c) {
  if (at < text.size() && text[at] == c) {
    ++at;
    return true;
  }
  return false;
}

// An age: digits and one unit letter.
std::optional<int64_t> parse_age(std::string_view text, int64_t now_ms) {
  if (text.size() < 2) return std::nullopt;
  int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1000;
      break;
    case 'm':
      unit = 60 * 1000;
      break;
    case 'h':
      unit = 3600 * 1000;
      break;
    case 'd':
      unit = 86400 * 1000;
      break;
    case 'w':
      unit = 7 * 86400 * 1000;
      break;
    default:
      return std::nullopt;
  }
  text.remove_suffix(1);
  if (text.size() > 9) return std::nullopt;  // beyond any journal's age
  size_t at = 0;
  int64_t n = 0;
  if (!digits(text, at, text.size(), &n)) return std::nullopt;
  return now_ms - n * unit;
}

std::optional<int64_t> parse_iso(std::string_view text) {
  size_t at = 0;
  int64_t y, mo, d, h = 0, mi = 0, s = 0, ms = 0, offset = 0;
  if (!digits(text, at, 4, &y) || !take(text, at, '-') || !digits(text, at, 2, &mo) ||
      !take(text, at, '-') || !digits(text, at, 2, &d))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo)) return std::nullopt;
  if (at < text.size()) {
    if (!take(text, at, 'T') && !take(text, at, 't') && !take(text, at, ' ')) return std::nullopt;
    if (!digits(text, at, 2, &h) || !take(text, at, ':') || !digits(text, at, 2, &mi))
      return std::nullopt;
    if (take(text, at, ':')) {
      if (!digits(text, at, 2, &s)) return std::nullopt;
      if (take(text, at, '.') || take(text, at, ',')) {
        size_t first = at;
        int64_t digit = 0;
        while (at < text.size() && digits(text, at, 1, &digit))
          if (at - first <= 3) ms = ms * 10 + digit;
        if (at == first) return std::nullopt;
        for (size_t n = at - first; n < 3; ++n) ms *= 10;
      }
    }
    if (h > 23 || mi > 59 || s > 59) return std::nullopt;
    if (take(text, at, 'Z') || take(text, at, 'z')) {
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      int64_t sign = text[at++] == '-' ? -1 : 1, oh = 0, om = 0;
      if (!digits(text, at, 2, &oh)) return std::nullopt;
      if (take(text, at, ':')) {
        if (!digits(text, at, 2, &om)) return std::nullopt;
      } else if (at < text.size() && !digits(text, at, 2, &om)) {
        return std::nullopt;
      }
      if (oh > 23 || om > 59) return std::nullopt;
      offset = sign * (oh * 60 + om) * 60 * 1000;
    }
    if (at != text.size()) return std::nullopt;
  }
  return ((days_from_civil(y, mo, d) * 24 + h) * 60 + mi) * 60000 + s * 1000 + ms - offset;
}

// A name into obj[field], with its bytes beside it when it is not UTF-8.
void put_name(json &obj, const std::string &field, const std::string &name) {
  if (well_formed_utf8(name)) {
    obj[field] = name;
  } else {
    obj[field] = escaped(name);
    obj[field + "_hex"] = to_hex(name);
  }
}

}  // namespace

std::string event_kind(int32_t kind) {
  switch (kind) {
    case PRKVT_EVENT_CREATED:
      return "created";
    case PRKVT_EVENT_CHANGED:
      return "changed";
    case PRKVT_EVENT_DELETED:
      return "deleted";
    case PRKVT_EVENT_MOVED:
      return "moved";
    case PRKVT_EVENT_SECURITY:
      return "security";
    case PRKVT_EVENT_RESYNC:
      return "resync";
    default:
      return "kind " + std::to_string(kind);
  }
}

std::string iso_time(int64_t ms) {
  int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
  int64_t in_day = ms - days * 86400000;
  // The civil date of a day number (the inverse of days_from_civil).
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  char text[128];  // room for any int64_t year
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(in_day / 3600000),
                static_cast<long long>(in_day / 60000 % 60),
                static_cast<long long>(in_day / 1000 % 60), static_cast<long long>(in_day % 1000));
  return text;
}

std::string event_line(const prkvt_event &e, int64_t now_ms) {
  bool resync = e.kind == PRKVT_EVENT_RESYNC;
  std::string line = iso_time(resync ? now_ms : e.time_ms) + " " + event_kind(e.kind) + " " +
                     field_text(text_of(e.key, sizeof e.key));
  if (e.kind == PRKVT_EVENT_MOVED)
    line += " -> " + field_text(text_of(e.new_key, sizeof e.new_key));
  line += " " + field_text(resync ? std::string() : text_of(e.writer, sizeof e.writer));
  return line;
}

std::string event_json(const prkvt_event &e, int64_t now_ms) {
  json j;
  if (e.kind == PRKVT_EVENT_RESYNC) {
    j["time"] = iso_time(now_ms);
  } else {
    j["time"] = iso_time(e.time_ms);
    j["time_ms"] = e.time_ms;
    j["seq"] = e.seq;
  }
  j["kind"] = event_kind(e.kind);
  put_name(j, "key", text_of(e.key, sizeof e.key));
  if (e.kind == PRKVT_EVENT_MOVED) put_name(j, "new_key", text_of(e.new_key, sizeof e.new_key));
  if (e.kind != PRKVT_EVENT_RESYNC) put_name(j, "writer", text_of(e.writer, sizeof e.writer));
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

checked<int64_t> parse_time(std::string_view text, int64_t now_ms) {
  checked<int64_t> c;
  if (std::optional<int64_t> age = parse_age(text, now_ms))
    c.value = age;
  else if (std::optional<int64_t> at = parse_iso(text))
    c.value = at;
  else
    c.error = "\"" + escaped(text) +
              "\" is not a time: give an ISO 8601 date or date and time (2026-12-30, "
              "2026-12-30T14:05:00Z, 2026-12-30T16:05+02:00) or an age (30s, 10m, 2h, 3d, 1w)";
  return c;
}

std::string field_text(std::string_view text) {
  if (text.empty()) return "-";
  if (text == "-") return "\\x2d";
  std::string s = escaped(text);
  for (size_t at; (at = s.find(' ')) != std::string::npos;) s.replace(at, 1, "\\x20");
  return s;
}

}  // namespace kvt
