#include "conf/store.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "conf/name.h"

namespace gavo::conf {

namespace {

// ---------------------------------------------------------------------------
// Paths. Configuration names follow Windows path rules on every build, so that
// a name derived here matches the service the Windows build installs.

bool IsWindowsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of a leading volume name: "C:" or "\\server\share" (either
// separator, as Windows accepts both).
size_t WindowsVolumeNameLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && IsAsciiLetter(path[0])) return 2;
  if (path.size() < 2 || !IsWindowsSeparator(path[0]) || !IsWindowsSeparator(path[1])) return 0;
  size_t server_end = 2;
  while (server_end < path.size() && !IsWindowsSeparator(path[server_end])) ++server_end;
  if (server_end == 2 || server_end == path.size()) return 0;
  size_t share_end = server_end + 1;
  while (share_end < path.size() && !IsWindowsSeparator(path[share_end])) ++share_end;
  if (share_end == server_end + 1) return 0;
  return share_end;
}

// The last element of a Windows path: "." for an empty path and "\" for a
// path that holds nothing but separators (or a volume name).
std::string_view WindowsBaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsWindowsSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(WindowsVolumeNameLength(path));
  size_t last = path.find_last_of("\\/");
  if (last != std::string_view::npos) path.remove_prefix(last + 1);
  if (path.empty()) return "\\";
  return path;
}

#ifdef _WIN32
constexpr bool kWindowsPaths = true;
#else
constexpr bool kWindowsPaths = false;
#endif

bool IsSeparator(char c) { return c == '/' || (kWindowsPaths && c == '\\'); }

// An absolute or rooted path, which a relative reference must not be joined to.
bool IsRootedPath(std::string_view path) {
  if (path.empty()) return false;
  if (IsSeparator(path[0])) return true;
  return kWindowsPaths && path.size() >= 2 && path[1] == ':' && IsAsciiLetter(path[0]);
}

// The folder part of a file path, with its final separator; empty when the
// path names a file in the current folder.
std::string_view FolderOf(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && !IsSeparator(path[end - 1])) --end;
  if (end == 0 && kWindowsPaths && path.size() >= 2 && path[1] == ':' && IsAsciiLetter(path[0])) {
    end = 2;
  }
  return path.substr(0, end);
}

// ---------------------------------------------------------------------------
// Decoding. A SAX handler fills the records while the parser reads, so that
// key order decides (a later key overrides an earlier one), unknown values are
// skipped without being built, and no nesting depth can exhaust the stack.

// What the next JSON value is decoded into.
enum class Kind {
  kSkip,       // unknown key: any value is ignored
  kConfig,     // object -> Config
  kEndpoint,   // object -> Endpoint
  kNode,       // object -> Node
  kProxy,      // object -> HttpPorxy
  kEndpoints,  // array of kEndpoint
  kNodes,      // array of kNode
  kStrings,    // array of kText
  kText,       // string
  kInt64,      // integer that fits int64_t
  kPort,       // integer 0..65535
};

struct Target {
  Kind kind = Kind::kSkip;
  void* ptr = nullptr;
  const char* key = nullptr;  // the field's JSON key, for error texts
};

struct Field {
  const char* key;
  Kind kind;
  void* ptr;
};

// The field a key names: the exact key first, else one equal without regard
// to ASCII letter case; a key that names no field is skipped.
Target Lookup(std::initializer_list<Field> fields, std::string_view key) {
  for (const Field& f : fields) {
    if (key == f.key) return {f.kind, f.ptr, f.key};
  }
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const Field& f : fields) {
    std::string_view want = f.key;
    if (want.size() != key.size()) continue;
    bool equal = true;
    for (size_t i = 0; i < key.size() && equal; ++i) equal = fold(key[i]) == fold(want[i]);
    if (equal) return {f.kind, f.ptr, f.key};
  }
  return {};
}

Target FieldOf(Kind object, void* obj, std::string_view key) {
  switch (object) {
    case Kind::kConfig: {
      auto* c = static_cast<Config*>(obj);
      return Lookup({{"clientId", Kind::kInt64, &c->ClientID},
                     {"endpoints", Kind::kEndpoints, &c->Endpoints},
                     {"Name", Kind::kText, &c->Name}},
                    key);
    }
    case Kind::kEndpoint: {
      auto* e = static_cast<Endpoint*>(obj);
      return Lookup({{"endpointNum", Kind::kInt64, &e->EndpointNum},
                     {"type", Kind::kText, &e->Type},
                     {"localIp", Kind::kText, &e->LocalIP},
                     {"localPort", Kind::kInt64, &e->LocalPort},
                     {"endpointIp", Kind::kText, &e->EndpointIP},
                     {"endpointPort", Kind::kInt64, &e->EndpointPort},
                     {"paths", Kind::kNodes, &e->Path},
                     {"httpProxy", Kind::kProxy, &e->HttpPorxy},
                     {"tlsServerName", Kind::kText, &e->TlsServerName},
                     {"tlsRootCaFile", Kind::kText, &e->TlsRootCaFile}},
                    key);
    }
    case Kind::kNode: {
      auto* n = static_cast<Node*>(obj);
      return Lookup({{"inIp", Kind::kText, &n->InIp},
                     {"inPort", Kind::kPort, &n->InPort},
                     {"outIp", Kind::kText, &n->OutIp}},
                    key);
    }
    case Kind::kProxy: {
      auto* p = static_cast<HttpPorxy*>(obj);
      return Lookup({{"username", Kind::kText, &p->Username},
                     {"password", Kind::kText, &p->Password},
                     {"internetDomains", Kind::kStrings, &p->InternetDomains},
                     {"privateDomains", Kind::kStrings, &p->PrivateDomains}},
                    key);
    }
    default:
      return {};
  }
}

const char* Describe(Kind kind) {
  switch (kind) {
    case Kind::kConfig:
    case Kind::kEndpoint:
    case Kind::kNode:
    case Kind::kProxy:
      return "an object";
    case Kind::kEndpoints:
    case Kind::kNodes:
    case Kind::kStrings:
      return "an array";
    case Kind::kText:
      return "a string";
    default:
      return "an integer";
  }
}

class ConfigReader {
 public:
  explicit ConfigReader(Config& config) : config_(config) {}

  // The first decoding error, once parsing has succeeded.
  const Error& error() const { return error_; }
  const std::string& parse_error_text() const { return parse_error_; }

  bool null() {
    Target t = Next();
    if (Ignoring(t)) return true;
    // null leaves a field as it was; only the document itself must be an object.
    if (t.kind == Kind::kConfig) WrongType(t, "null");
    return true;
  }

  bool boolean(bool) {
    Target t = Next();
    if (!Ignoring(t)) WrongType(t, "a boolean");
    return true;
  }

  bool number_integer(int64_t value) {
    Target t = Next();
    if (Ignoring(t)) return true;
    if (t.kind == Kind::kInt64) {
      *static_cast<int64_t*>(t.ptr) = value;
    } else if (t.kind == Kind::kPort) {
      if (value < 0 || value > 65535) return OutOfRange(t, std::to_string(value));
      *static_cast<uint16_t*>(t.ptr) = static_cast<uint16_t>(value);
    } else {
      WrongType(t, "a number");
    }
    return true;
  }

  bool number_unsigned(uint64_t value) {
    Target t = Next();
    if (Ignoring(t)) return true;
    if (t.kind == Kind::kInt64) {
      if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return OutOfRange(t, std::to_string(value));
      }
      *static_cast<int64_t*>(t.ptr) = static_cast<int64_t>(value);
    } else if (t.kind == Kind::kPort) {
      if (value > 65535) return OutOfRange(t, std::to_string(value));
      *static_cast<uint16_t*>(t.ptr) = static_cast<uint16_t>(value);
    } else {
      WrongType(t, "a number");
    }
    return true;
  }

  // Also called for integers too large for 64 bits, which have no fraction or
  // exponent in their text.
  bool number_float(double, const std::string& text) {
    Target t = Next();
    if (Ignoring(t)) return true;
    if (t.kind == Kind::kInt64 || t.kind == Kind::kPort) {
      if (text.find_first_of(".eE") == std::string::npos) return OutOfRange(t, text);
      Reject(Sprintf("must be an integer, not %s", text.c_str()));
    } else {
      WrongType(t, "a number");
    }
    return true;
  }

  bool string(std::string& value) {
    Target t = Next();
    if (Ignoring(t)) return true;
    if (t.kind == Kind::kText) {
      *static_cast<std::string*>(t.ptr) = std::move(value);
    } else {
      WrongType(t, "a string");
    }
    return true;
  }

  bool binary(nlohmann::json::binary_t&) { return true; }

  bool start_object(std::size_t) {
    Target t = Next();
    if (Ignoring(t)) return Enter();
    switch (t.kind) {
      case Kind::kConfig:
      case Kind::kEndpoint:
      case Kind::kNode:
      case Kind::kProxy:
        frames_.push_back({t, {}, 0});
        return true;
      default:
        WrongType(t, "an object");
        return true;
    }
  }

  bool key(std::string& key) {
    if (failed_ || skip_depth_ > 0) return true;
    Frame& f = frames_.back();
    f.pending = FieldOf(f.target.kind, f.target.ptr, key);
    return true;
  }

  bool end_object() { return Leave(); }

  bool start_array(std::size_t) {
    Target t = Next();
    if (Ignoring(t)) return Enter();
    switch (t.kind) {
      case Kind::kEndpoints:
        static_cast<std::vector<Endpoint>*>(t.ptr)->clear();
        break;
      case Kind::kNodes:
        static_cast<std::vector<Node>*>(t.ptr)->clear();
        break;
      case Kind::kStrings:
        static_cast<std::vector<std::string>*>(t.ptr)->clear();
        break;
      default:
        WrongType(t, "an array");
        return true;
    }
    frames_.push_back({t, {}, 0});
    return true;
  }

  bool end_array() { return Leave(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view text = ex.what();
    if (!text.empty() && text.front() == '[') {
      size_t close = text.find("] ");
      if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    // The reader quotes the token it stopped in ("; last read: '...'"), which
    // can be a password or a user name, and the error goes to the ring log.
    // Line and column say where the fault is without showing the bytes.
    if (size_t quote = text.find("; last read: "); quote != std::string_view::npos) {
      text = text.substr(0, quote);
    }
    parse_error_ = "json: " + std::string(text);
    return false;
  }

 private:
  struct Frame {
    Target target;   // the object or array being filled
    Target pending;  // objects: the field of the last key
    size_t count;    // arrays: elements so far
  };

  // The target of the value that starts now. Inside an array this appends
  // the element, so that a null element still counts as an empty one.
  Target Next() {
    if (failed_ || skip_depth_ > 0) return {};
    if (frames_.empty()) {
      if (root_done_) return {};
      root_done_ = true;
      return {Kind::kConfig, &config_, nullptr};
    }
    Frame& f = frames_.back();
    switch (f.target.kind) {
      case Kind::kEndpoints: {
        auto* list = static_cast<std::vector<Endpoint>*>(f.target.ptr);
        ++f.count;
        return {Kind::kEndpoint, &list->emplace_back(), nullptr};
      }
      case Kind::kNodes: {
        auto* list = static_cast<std::vector<Node>*>(f.target.ptr);
        ++f.count;
        return {Kind::kNode, &list->emplace_back(), nullptr};
      }
      case Kind::kStrings: {
        auto* list = static_cast<std::vector<std::string>*>(f.target.ptr);
        ++f.count;
        return {Kind::kText, &list->emplace_back(), nullptr};
      }
      default:
        return f.pending;
    }
  }

  bool Ignoring(const Target& t) const {
    return failed_ || skip_depth_ > 0 || t.kind == Kind::kSkip;
  }

  // Skipped containers are only counted, never built.
  bool Enter() {
    if (!failed_) ++skip_depth_;
    return true;
  }

  bool Leave() {
    if (failed_) return true;
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else {
      frames_.pop_back();
    }
    return true;
  }

  // Where the value being decoded sits, e.g. endpoints[0].paths[1].inPort.
  std::string Location() const {
    std::string where;
    for (const Frame& f : frames_) {
      switch (f.target.kind) {
        case Kind::kEndpoints:
        case Kind::kNodes:
        case Kind::kStrings:
          where += "[" + std::to_string(f.count - 1) + "]";
          break;
        default:
          if (!where.empty()) where += '.';
          where += f.pending.key ? f.pending.key : "?";
          break;
      }
    }
    return where;
  }

  // Records the first decoding error; parsing goes on without filling
  // anything, so that malformed JSON further on is still reported as such.
  void Reject(const std::string& what) {
    if (failed_) return;
    std::string where = Location();
    error_ = Error::Msg(where.empty() ? "json: the document " + what
                                      : Sprintf("json: %s %s", where.c_str(), what.c_str()));
    failed_ = true;
    frames_.clear();
  }

  void WrongType(const Target& t, const char* got) {
    Reject(Sprintf("must be %s, not %s", Describe(t.kind), got));
  }

  bool OutOfRange(const Target& t, const std::string& text) {
    Reject(t.kind == Kind::kPort
               ? Sprintf("%s is out of range (0 to 65535)", text.c_str())
               : Sprintf("%s does not fit a signed 64-bit integer", text.c_str()));
    return true;
  }

  Config& config_;
  std::vector<Frame> frames_;
  size_t skip_depth_ = 0;
  bool root_done_ = false;
  bool failed_ = false;
  Error error_;
  std::string parse_error_;
};

// Decodes the configuration document into config.
Error Decode(std::string_view data, Config& config) {
  // The parser would skip a byte-order mark silently; the format allows none.
  if (data.substr(0, 3) == "\xEF\xBB\xBF") {
    return Error::Msg("json: a byte-order mark before the top-level value is not allowed");
  }
  ConfigReader reader(config);
  bool parsed = nlohmann::json::sax_parse(data.begin(), data.end(), &reader,
                                          nlohmann::json::input_format_t::json, /*strict=*/true,
                                          /*ignore_comments=*/false);
  if (!parsed) return Error::Msg(reader.parse_error_text());
  return reader.error();
}

// ---------------------------------------------------------------------------
// TLS server names. A TLS relay checks the next hop's certificate for this
// name and sends it as server name indication; a name that is neither a DNS
// name nor an IP address could never match, and one holding NUL would leave
// the certificate's name unchecked in TLS libraries that refuse it.

// Four decimal numbers of 0 to 255 without leading zeros, separated by dots.
bool IsIpv4Literal(std::string_view text) {
  int parts = 0;
  while (true) {
    size_t n = 0;
    int value = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9' && n < 3) {
      value = value * 10 + (text[n] - '0');
      ++n;
    }
    if (n == 0 || value > 255 || (n > 1 && text[0] == '0')) return false;
    text.remove_prefix(n);
    if (++parts == 4) return text.empty();
    if (text.empty() || text[0] != '.') return false;
    text.remove_prefix(1);
  }
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Groups of 1 to 4 hex digits separated by colons, at most one "::", and an
// IPv4 literal allowed as the last two groups.
bool IsIpv6Literal(std::string_view text) {
  size_t gap = text.find("::");
  bool compressed = gap != std::string_view::npos;
  if (compressed && text.find("::", gap + 1) != std::string_view::npos) return false;
  int groups = 0;
  auto count = [&](std::string_view part, bool may_end_in_v4) {
    if (part.empty()) return true;
    while (true) {
      size_t colon = part.find(':');
      std::string_view group = part.substr(0, colon);
      if (colon == std::string_view::npos && may_end_in_v4 && IsIpv4Literal(group)) {
        groups += 2;
        return true;
      }
      if (group.empty() || group.size() > 4) return false;
      for (char c : group) {
        if (!IsHexDigit(c)) return false;
      }
      ++groups;
      if (colon == std::string_view::npos) return true;
      part.remove_prefix(colon + 1);
    }
  };
  if (compressed) {
    if (!count(text.substr(0, gap), false) || !count(text.substr(gap + 2), true)) return false;
    return groups < 8;
  }
  return count(text, true) && groups == 8;
}

bool IsIpLiteral(std::string_view text) { return IsIpv4Literal(text) || IsIpv6Literal(text); }

// Letters, digits, '-' and '_' in labels of 1 to 63 bytes, separated by
// dots, at most 253 bytes (a final dot allowed); or an IPv4 or IPv6 literal.
bool IsUsableServerName(std::string_view name) {
  if (IsIpLiteral(name)) return true;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

// The name as a JSON string would show it, so that an error can name bytes
// that do not print.
std::string Printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      out += Sprintf("\\u%04x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Error CheckTlsServerNames(const Config& config) {
  for (const Endpoint& e : config.Endpoints) {
    if (e.TlsServerName.empty() || IsUsableServerName(e.TlsServerName)) continue;
    return Error::Msg(
        Sprintf("endpoint %s: tlsServerName \"%s\" is neither a DNS name nor an IP address",
                e.String().c_str(), Printable(e.TlsServerName).c_str()));
  }
  return Error();
}

}  // namespace

Result<std::string> NameFromPath(std::string_view path) {
  std::string_view base = WindowsBaseName(path);
  if (base.size() <= 5 || !(base.ends_with(".json") || base.ends_with(".conf"))) {
    return Fail(Error::Msg("Path must end in either .json or .conf"));
  }
  std::string_view name = base;
  if (path.ends_with(".json")) {
    name.remove_suffix(5);
  } else if (name.ends_with(".conf")) {
    name.remove_suffix(5);
  }
  if (!ZumNameIsValid(name)) return Fail(Error::Msg("Zum name is not valid"));
  return std::string(name);
}

Result<Config> LoadFromPath(const std::string& path) {
  auto name = NameFromPath(path);
  if (!name) return Fail(name.error());
  auto data = ReadWholeFile(path);
  if (!data) return Fail(data.error());
  Config config;
  config.Name = std::move(*name);
  if (Error err = Decode(*data, config)) return Fail(err);
  if (Error err = CheckTlsServerNames(config)) return Fail(err);
  // A final dot names the same DNS name, but server name indication may not
  // carry one and no certificate holds one: the name goes on without it.
  for (Endpoint& e : config.Endpoints) {
    if (!e.TlsServerName.empty() && e.TlsServerName.back() == '.') e.TlsServerName.pop_back();
  }
  // Root certificate files sit beside the configuration file unless given
  // with a rooted path.
  std::string_view folder = FolderOf(path);
  for (Endpoint& e : config.Endpoints) {
    if (!e.TlsRootCaFile.empty() && !IsRootedPath(e.TlsRootCaFile)) {
      e.TlsRootCaFile.insert(0, folder);
    }
  }
  return config;
}

}  // namespace gavo::conf
