#include "registry/zookeeper/zk_codec.h"

namespace kvt::registry::zk {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool kept(unsigned char c) { return c >= 0x21 && c <= 0x7E && c != '/' && c != '%'; }

}  // namespace

std::string escape(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  for (char ch : component) {
    auto c = static_cast<unsigned char>(ch);
    if (kept(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> unescape(std::string_view node) {
  std::string out;
  out.reserve(node.size());
  for (size_t i = 0; i < node.size(); ++i) {
    auto c = static_cast<unsigned char>(node[i]);
    if (c != '%') {
      if (!kept(c)) return std::nullopt;
      out.push_back(node[i]);
      continue;
    }
    if (node.size() - i < 3) return std::nullopt;
    int hi = hex_value(node[i + 1]), lo = hex_value(node[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    auto decoded = static_cast<unsigned char>(hi * 16 + lo);
    if (kept(decoded)) return std::nullopt;  // not how escape writes it
    out.push_back(static_cast<char>(decoded));
    i += 2;
  }
  return out;
}

size_t acl_size(const std::vector<std::pair<std::string, std::string>> &entries) {
  size_t n = 4;
  for (const auto &[scheme, id] : entries) n += 4 + 4 + scheme.size() + 4 + id.size();
  return n;
}

size_t multi_size(const std::vector<op_size> &ops, size_t acl) {
  size_t n = 8 + 9;  // request header; the multi's closing header
  for (const auto &op : ops) {
    n += 9 + 4 + op.path_length;  // the op's own header; the path
    switch (op.what) {
      case op_size::create:
        n += 4 + op.data_length + acl + 4;  // data, ACL, flags
        break;
      case op_size::set:
        n += 4 + op.data_length + 4;  // data, version
        break;
      case op_size::remove:
      case op_size::check:
        n += 4;  // version
        break;
    }
  }
  return n;
}

}  // namespace kvt::registry::zk
