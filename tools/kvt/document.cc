#include "kvt/document.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

namespace kvt {
namespace {

using json = nlohmann::ordered_json;

struct invalid {
  std::string text;
};

[[noreturn]] void fail(const std::string &where, const std::string &what) {
  throw invalid{where + ": " + what};
}

const std::set<std::string, std::less<>> kFields = {"key",    "name",        "type",    "value",
                                                    "values", "datatype",    "hex",     "user",
                                                    "group",  "permissions", "children"};

int64_t integer_of(const json &v, const std::string &where, const char *field) {
  if (!v.is_number_integer()) fail(where, std::string("\"") + field + "\" is not an integer");
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    fail(where, std::string("\"") + field + "\" is out of range");
  return v.get<int64_t>();
}

const std::string &string_of(const json &v, const std::string &where, const char *field) {
  if (!v.is_string()) fail(where, std::string("\"") + field + "\" is not a string");
  return v.get_ref<const std::string &>();
}

void refuse_fields(const json &j, const std::string &where, const std::string &type,
                   std::initializer_list<const char *> fields) {
  for (const char *f : fields)
    if (j.contains(f)) fail(where, std::string("a ") + type + " value has no \"" + f + "\"");
}

stored_value value_of(const json &j, const std::string &where) {
  if (!j.contains("type")) fail(where, "\"type\" is missing");
  const std::string &type = string_of(j["type"], where, "type");
  auto need = [&](const char *field) -> const json & {
    if (!j.contains(field)) fail(where, "a " + type + " value needs \"" + field + "\"");
    return j[field];
  };
  auto take = [&](const auto &packed) {
    if (!packed) fail(where, packed.error);
    return *packed.value;
  };
  if (type == "none") {
    refuse_fields(j, where, type, {"value", "values", "datatype", "hex"});
    return {};
  }
  if (type == "text") {
    refuse_fields(j, where, type, {"values", "datatype", "hex"});
    return take(pack_text(string_of(need("value"), where, "value")));
  }
  if (type == "int" || type == "long") {
    refuse_fields(j, where, type, {"values", "datatype", "hex"});
    const json &v = need("value");
    if (!v.is_number_integer()) fail(where, "the " + type + " value is not an integer");
    return take(pack_integer(type == "int" ? kTypeInt : kTypeLong, integer_of(v, where, "value")));
  }
  if (type == "list") {
    refuse_fields(j, where, type, {"value", "datatype", "hex"});
    const json &v = need("values");
    if (!v.is_array()) fail(where, "\"values\" is not a list");
    std::vector<std::string> items;
    for (const json &item : v) {
      if (!item.is_string()) fail(where, "an item of \"values\" is not a string");
      items.push_back(item.get<std::string>());
    }
    return take(pack_list(items));
  }
  if (type == "raw") {
    refuse_fields(j, where, type, {"value", "values"});
    int64_t datatype = integer_of(need("datatype"), where, "datatype");
    if (datatype < INT32_MIN || datatype > INT32_MAX) fail(where, "\"datatype\" is out of range");
    auto bytes = from_hex(string_of(need("hex"), where, "hex"));
    if (!bytes) fail(where, "\"hex\" is not an even number of hexadecimal digits");
    if (bytes->size() > kMaxValue)
      fail(where, "the value of " + std::to_string(bytes->size()) + " bytes is too large");
    return {static_cast<int32_t>(datatype), std::move(*bytes)};
  }
  fail(where, "unknown type \"" + type + "\" (none, text, int, long, list or raw)");
}

node_security security_of(const json &j, const std::string &where) {
  node_security s;
  for (const char *field : {"user", "group"}) {
    if (!j.contains(field)) continue;
    const std::string &name = string_of(j[field], where, field);
    std::string why = check_identity(name, field);
    if (!why.empty()) fail(where, why);
    (field[0] == 'u' ? s.user : s.group) = name;
  }
  if (j.contains("permissions")) {
    const json &p = j["permissions"];
    if (!p.is_object()) fail(where, "\"permissions\" is not an object of user, group and other");
    std::array<int32_t, 3> words{};
    const char *names[] = {"user", "group", "other"};
    for (const auto &[k, v] : p.items())
      if (k != "user" && k != "group" && k != "other")
        fail(where, "\"permissions\" has an unknown field \"" + k + "\"");
    for (size_t i = 0; i < 3; ++i) {
      if (!p.contains(names[i]))
        fail(where, std::string("\"permissions\" needs \"") + names[i] + "\"");
      int64_t w = integer_of(p[names[i]], where, "permissions");
      if (w < 0 || w > 63)
        fail(where, std::string("the ") + names[i] + " permission word is " + std::to_string(w) +
                        "; a word is 0 to 63");
      words[i] = static_cast<int32_t>(w);
    }
    s.permissions = words;
  }
  return s;
}

void read_node(const json &j, node &out, const std::string &full, size_t &count) {
  if (!j.is_object()) fail(full, "a key is not a JSON object");
  for (const auto &[k, v] : j.items())
    if (!kFields.count(k)) fail(full, "unknown field \"" + k + "\"");
  out.value = value_of(j, full);
  out.security = security_of(j, full);
  ++count;
  if (!j.contains("children")) return;
  const json &children = j["children"];
  if (!children.is_array()) fail(full, "\"children\" is not a list");
  std::set<std::string, std::less<>> seen;
  for (const json &c : children) {
    if (!c.is_object()) fail(full, "a child is not a JSON object");
    if (c.contains("key")) fail(full, "a child has a \"key\"; children are named by \"name\"");
    if (!c.contains("name")) fail(full, "a child has no \"name\"");
    const std::string &name = string_of(c["name"], full, "name");
    std::string why = check_component(name);
    if (!why.empty()) fail(full, "child name: " + why);
    if (!seen.insert(name).second) fail(full, "two children are named \"" + name + "\"");
    std::string child_full = full + "." + name;
    if (child_full.size() > kMaxName)
      fail(child_full, "the key name is " + std::to_string(child_full.size()) +
                           " bytes long; at most " + std::to_string(kMaxName) + " are allowed");
    node &child = out.children.emplace_back();
    child.name = name;
    read_node(c, child, child_full, count);
  }
  std::sort(out.children.begin(), out.children.end(),
            [](const node &a, const node &b) { return a.name < b.name; });
}

// Adds the value and security fields of n to j.
void add_value(json &j, const node &n) {
  decoded_value d = decode(n.value);
  j["type"] = d.kind;
  if (d.kind == "text") {
    j["value"] = d.text;
  } else if (d.kind == "int" || d.kind == "long") {
    j["value"] = d.number;
  } else if (d.kind == "list") {
    j["values"] = d.items;
  } else if (d.kind == "raw") {
    j["datatype"] = n.value.type;
    j["hex"] = to_hex(n.value.bytes);
  }
  if (n.security.user) j["user"] = *n.security.user;
  if (n.security.group) j["group"] = *n.security.group;
  if (n.security.permissions) {
    const auto &p = *n.security.permissions;
    j["permissions"] = {{"user", p[0]}, {"group", p[1]}, {"other", p[2]}};
  }
}

// A name as JSON takes it: well-formed UTF-8 as it is, anything else
// escaped with its bytes beside it, so that two spellings never look alike.
void add_name(json &j, const char *field, const std::string &name) {
  if (well_formed_utf8(name)) {
    j[field] = name;
    return;
  }
  j[field] = escaped(name);
  j[std::string(field) + "_hex"] = to_hex(name);
}

json tree_json(const node &n, bool top) {
  json j = json::object();
  add_name(j, top ? "key" : "name", n.name);
  add_value(j, n);
  if (n.withheld) {
    json withheld = json::array();
    if (n.withheld & 1) withheld.push_back("read");
    if (n.withheld & 2) withheld.push_back("enumerate");
    j["withheld"] = std::move(withheld);
  }
  json children = json::array();
  for (const node &c : n.children) children.push_back(tree_json(c, false));
  j["children"] = std::move(children);
  if (n.cut) j["cut"] = true;
  return j;
}

}  // namespace

checked<document> parse_document(std::string_view text, const std::optional<std::string> &into) {
  json j;
  // A member named twice in one object is refused, not taken last wins.
  std::vector<std::set<std::string>> members;
  std::string twice;
  auto seen = [&](int, json::parse_event_t event, json &parsed) {
    if (event == json::parse_event_t::object_start) {
      members.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      members.pop_back();
    } else if (event == json::parse_event_t::key && !members.empty() &&
               !members.back().insert(parsed.get<std::string>()).second && twice.empty()) {
      twice = parsed.get<std::string>();
    }
    return true;
  };
  try {
    j = json::parse(text.begin(), text.end(), seen);
    if (!twice.empty()) return {{}, "an object names its member \"" + escaped(twice) + "\" twice"};
  } catch (const json::exception &e) {  // parse_error, and out_of_range for a number too large
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    size_t at = what.find("] ");
    return {{}, "malformed JSON: " + (at == std::string::npos ? what : what.substr(at + 2))};
  }
  try {
    if (!j.is_object()) throw invalid{"the document is not a JSON object"};
    if (j.contains("name")) throw invalid{"the top key is named by \"key\", not \"name\""};
    std::string key;
    if (into) {
      key = *into;
    } else if (!j.contains("key")) {
      throw invalid{"the document has no \"key\" (give one with --into)"};
    } else {
      key = string_of(j["key"], "the document", "key");
    }
    std::string why = check_full_name(key);
    if (!why.empty()) throw invalid{why};
    document doc{{}, 0};
    doc.top.name = key;
    read_node(j, doc.top, key, doc.count);
    return {std::move(doc), {}};
  } catch (const invalid &e) {
    return {{}, e.text};
  } catch (const json::exception &e) {
    return {{}, std::string("invalid document: ") + e.what()};
  }
}

std::string render_node(const node &n) {
  json j = json::object();
  add_name(j, "key", n.name);
  add_value(j, n);
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string render_document(const node &top) {
  return tree_json(top, true).dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace kvt
