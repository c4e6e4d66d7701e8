#include "util/security_rules.h"

#include <algorithm>
#include <cstring>

namespace kvt::security {

std::optional<int32_t> type_code(std::string_view name) {
  for (const type_entry &t : kTypes)
    if (t.name == name) return t.code;
  return std::nullopt;
}

void set_name(char (&field)[64], const char *text) {
  set_name(field, text ? std::string_view(text, strnlen(text, sizeof field - 1)) : "");
}

void set_name(char (&field)[64], std::string_view text) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text.data(), std::min(text.size(), sizeof field - 1));
}

namespace {

void set_words(sec_attr *record, int32_t u, int32_t g, int32_t o) {
  record->user_perm = u;
  record->group_perm = g;
  record->other_perm = o;
}

}  // namespace

bool new_key_record(int32_t type, const identity &own, const sec_attr *parent, sec_attr *record) {
  switch (type) {
    case kUserOwned:
      *record = sec_attr{};
      set_words(record, 63, 52, 3);
      return true;
    case kOpen:
      *record = sec_attr{};
      set_words(record, 63, 63, 63);
      return true;
    case kInherited:
      if (!parent) return false;
      if (record != parent) *record = *parent;
      set_name(record->user_name, own.user);
      if (record->other_perm == 63) record->other_perm = 3;
      return true;
    case kProcessOwned:
    case kProcessGroupOwned:
    case kPreserved:
      *record = sec_attr{};
      set_name(record->user_name, own.user);
      set_name(record->group_name, own.group);
      set_words(record, 63, 63, 3);
      return true;
    default:
      return false;
  }
}

bool adapt_copy_record(int32_t type, const identity &own, sec_attr *record) {
  switch (type) {
    case kInherited:
      set_name(record->user_name, own.user);
      return true;
    case kProcessOwned:
    case kProcessGroupOwned:
      set_name(record->user_name, own.user);
      set_name(record->group_name, own.group);
      return true;
    case kUserOwned:
    case kOpen:
    case kPreserved:
      return true;
    default:
      return false;
  }
}

create_plan plan_creation(const identity &own, const sec_attr &requested) {
  char group[64];
  set_name(group, own.group);
  if (std::strncmp(requested.group_name, group, sizeof group) == 0) return {requested, false};
  sec_attr record{};
  set_words(&record, requested.user_perm, requested.group_perm, requested.other_perm);
  set_name(record.user_name, own.user);
  set_name(record.group_name, own.group);
  return {record, true};
}

secured create_secured(prkvt_ctx ctx, prkvt_key parent, const char *name, const sec_attr &requested,
                       const identity &own, const value_bytes *value, prkvt_key *key,
                       int32_t *reserved) {
  create_plan plan = plan_creation(own, requested);
  secured s;
  s.create_rc = value ? prkvt_create_n_set_key(ctx, parent, name, plan.create_record, key, reserved,
                                               value->type, value->bytes, value->size)
                      : prkvt_create_key(ctx, parent, name, plan.create_record, key, reserved);
  if (s.create_rc != 0 || !plan.apply_after) return s;
  s.secured_after = true;
  s.secure_rc = prkvt_set_key_security(ctx, *key, requested);
  return s;
}

}  // namespace kvt::security
