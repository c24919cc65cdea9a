#include "conf/config.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/text.h"

namespace gavo::conf {

namespace {

// The header is built in a 200-byte record: 14 + 10 * 18 = 194 fits, a 19th
// node would not.
constexpr size_t kHeaderFixedSize = 14;
constexpr size_t kHeaderNodeSize = 10;
constexpr size_t kMaxHeaderNodes = 18;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict dotted quad: four decimal octets of 1 to 3 digits, no sign, no
// leading zero. Forms like "127.000.000.001" or "010.0.0.1" are refused
// rather than guessed at, since resolvers disagree on whether they are octal.
std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view text) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && IsDigit(text[pos]) && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

// Parses the 16-bit groups of one side of "::" into groups; an embedded IPv4
// address may end the last side and counts as two groups.
bool ParseIPv6Groups(std::string_view text, bool may_end_in_ipv4, std::vector<uint16_t>& groups) {
  if (text.empty()) return true;
  size_t pos = 0;
  for (;;) {
    size_t end = text.find(':', pos);
    std::string_view group = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (end == std::string_view::npos && may_end_in_ipv4 &&
        group.find('.') != std::string_view::npos) {
      auto v4 = ParseIPv4(group);
      if (!v4) return false;
      groups.push_back(static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups.push_back(static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return true;
    }
    if (group.empty() || group.size() > 4) return false;
    unsigned value = 0;
    for (char c : group) {
      int h = HexValue(c);
      if (h < 0) return false;
      value = value << 4 | static_cast<unsigned>(h);
    }
    groups.push_back(static_cast<uint16_t>(value));
    if (end == std::string_view::npos) return true;
    pos = end + 1;
  }
}

// An IPv6 address in text form, without a zone; nullopt when malformed.
std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view text) {
  std::vector<uint16_t> head, tail;
  size_t gap = text.find("::");
  bool ok;
  if (gap == std::string_view::npos) {
    ok = ParseIPv6Groups(text, true, head) && head.size() == 8;
  } else {
    std::string_view right = text.substr(gap + 2);
    if (right.find("::") != std::string_view::npos) return std::nullopt;
    ok = ParseIPv6Groups(text.substr(0, gap), false, head) && ParseIPv6Groups(right, true, tail) &&
         head.size() + tail.size() <= 7;
  }
  if (!ok) return std::nullopt;
  std::array<uint16_t, 8> groups{};
  for (size_t i = 0; i < head.size(); ++i) groups[i] = head[i];
  for (size_t i = 0; i < tail.size(); ++i) groups[8 - tail.size() + i] = tail[i];
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(groups[i]);
  }
  return out;
}

// The four octets of an IPv4 address, given as a dotted quad or as an
// IPv4-mapped IPv6 address (::ffff:a.b.c.d); nullopt for anything else.
std::optional<std::array<uint8_t, 4>> ParseHeaderIPv4(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return ParseIPv4(text);
  auto v6 = ParseIPv6(text);
  if (!v6) return std::nullopt;
  for (size_t i = 0; i < 10; ++i) {
    if ((*v6)[i] != 0) return std::nullopt;
  }
  if ((*v6)[10] != 0xFF || (*v6)[11] != 0xFF) return std::nullopt;
  return std::array<uint8_t, 4>{(*v6)[12], (*v6)[13], (*v6)[14], (*v6)[15]};
}

// The value in double quotes, with quotes, backslashes and control bytes
// escaped so that an error line stays one readable line.
std::string Quote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      out += Sprintf("\\x%02X", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void PutU16(std::string& out, size_t at, uint64_t value) {
  out[at] = static_cast<char>(value & 0xFF);
  out[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

void PutU32(std::string& out, size_t at, uint64_t value) {
  for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// An IPv4 address goes out as its 32-bit value (first octet most
// significant) stored little-endian: the octets last first.
void PutIPv4(std::string& out, size_t at, const std::array<uint8_t, 4>& octets) {
  for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<char>(octets[3 - i]);
}

}  // namespace

std::string Endpoint::String() const {
  // Concatenated rather than printed with %s so that bytes after a NUL are kept:
  // the key must tell apart every pair of endpoints whose fields differ.
  return Type + "://" + LocalIP + ":" + std::to_string(LocalPort);
}

Result<std::string> Endpoint::GetHeader(int64_t client_id) const {
  const size_t n = Path.size();
  if (n == 0) return std::string();
  if (n > kMaxHeaderNodes) {
    return Fail(Error::Msg(String() + ": paths holds " + std::to_string(n) +
                           " nodes, but a route header has room for " +
                           std::to_string(kMaxHeaderNodes)));
  }
  auto not_ipv4 = [&](const std::string& field, const std::string& value) {
    return Fail(
        Error::Msg(String() + ": " + field + " " + Quote(value) + " is not an IPv4 address"));
  };

  const size_t length = kHeaderFixedSize + kHeaderNodeSize * n;
  std::string header(length, '\0');
  PutU16(header, 0, length);
  header[2] = static_cast<char>(n);
  header[3] = 0;
  PutU32(header, 4, static_cast<uint64_t>(client_id));
  auto endpoint_ip = ParseHeaderIPv4(EndpointIP);
  if (!endpoint_ip) return not_ipv4("endpointIp", EndpointIP);
  PutIPv4(header, 8, *endpoint_ip);
  PutU16(header, 12, static_cast<uint64_t>(EndpointPort));

  for (size_t i = 0; i < n; ++i) {
    const Node& node = Path[i];
    const size_t at = kHeaderFixedSize + kHeaderNodeSize * i;
    auto in_ip = ParseHeaderIPv4(node.InIp);
    if (!in_ip) return not_ipv4("paths[" + std::to_string(i) + "].inIp", node.InIp);
    auto out_ip = ParseHeaderIPv4(node.OutIp);
    if (!out_ip) return not_ipv4("paths[" + std::to_string(i) + "].outIp", node.OutIp);
    PutIPv4(header, at, *in_ip);
    PutU16(header, at + 4, node.InPort);
    PutIPv4(header, at + 6, *out_ip);
  }
  return header;
}

void Config::DeduplicateNetworkEntries() {
  std::unordered_set<std::string> seen;
  seen.reserve(Endpoints.size());
  size_t kept = 0;
  for (size_t i = 0; i < Endpoints.size(); ++i) {
    if (!seen.insert(Endpoints[i].String()).second) continue;
    if (kept != i) Endpoints[kept] = std::move(Endpoints[i]);
    ++kept;
  }
  Endpoints.resize(kept);
}

}  // namespace gavo::conf
