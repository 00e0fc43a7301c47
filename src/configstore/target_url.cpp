#include "configstore/target_url.hpp"

#include "base/strings.hpp"

namespace wendrift::configstore {

namespace {

struct Refusal {
  std::string text;
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ASCII bytes a host may hold unescaped; non-ASCII bytes are always allowed.
bool hostByte(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '[': case ']': case '<': case '>': case '"': case '-': case '_': case '.': case '~':
      return true;
    default: return false;
  }
}

enum class Part { Path, Fragment, Host, Zone, UserInfo };

[[noreturn]] void badEscape(std::string_view s) { throw Refusal{"invalid URL escape " + goQuote(s.substr(0, 3))}; }

// Checks escapes, and in a host the bytes it may hold.
void checkEscapes(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) badEscape(s.substr(i));
      int v = hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]);
      bool literalPercent = s.substr(i, 3) == "%25";
      // A host may escape only non-ASCII bytes; a zone only spaces and ASCII host bytes.
      if (part == Part::Host && v < 0x80 && !literalPercent) badEscape(s.substr(i));
      if (part == Part::Zone && !literalPercent && v != ' ' && (v >= 0x80 || !hostByte(static_cast<char>(v))))
        badEscape(s.substr(i));
      i += 2;
    } else if ((part == Part::Host || part == Part::Zone) && static_cast<unsigned char>(c) < 0x80 && !hostByte(c)) {
      throw Refusal{"invalid character " + goQuote(s.substr(i, 1)) + " in host name"};
    }
  }
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

void parseHost(std::string_view host, TargetURL& out) {
  std::string_view name = host, colonPort;
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) throw Refusal{"missing ']' in host"};
    colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) throw Refusal{"invalid port " + goQuote(colonPort) + " after host"};
    std::string_view inside = host.substr(1, close - 1);
    auto zone = inside.find("%25");
    if (zone != std::string_view::npos) {
      checkEscapes(inside.substr(0, zone), Part::Host);
      checkEscapes(inside.substr(zone), Part::Zone);
    } else {
      checkEscapes(inside, Part::Host);
    }
    out.host = std::string(inside);
  } else {
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      colonPort = host.substr(colon);
      if (!validOptionalPort(colonPort)) throw Refusal{"invalid port " + goQuote(colonPort) + " after host"};
      name = host.substr(0, colon);
    }
    checkEscapes(host, Part::Host);
    out.host = std::string(name);
  }
  if (!colonPort.empty()) out.port = std::string(colonPort.substr(1));
}

bool userInfoByte(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
      return true;
    default: return false;
  }
}

void parseAuthority(std::string_view authority, TargetURL& out) {
  auto at = authority.rfind('@');
  parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), out);
  if (at == std::string_view::npos) return;
  std::string_view userinfo = authority.substr(0, at);
  for (char c : userinfo)
    if (!userInfoByte(c)) throw Refusal{"net/url: invalid userinfo"};
  auto colon = userinfo.find(':');
  checkEscapes(userinfo.substr(0, colon), Part::UserInfo);
  if (colon != std::string_view::npos) checkEscapes(userinfo.substr(colon + 1), Part::UserInfo);
}

// Splits off a scheme: letters first, then letters, digits, '+', '-' or '.'.
std::string_view takeScheme(std::string_view& rest) {
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) throw Refusal{"missing protocol scheme"};
      auto scheme = rest.substr(0, i);
      rest.remove_prefix(i + 1);
      return scheme;
    }
    return {};
  }
  return {};
}

TargetURL parseWithoutFragment(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) throw Refusal{"net/url: invalid control character in URL"};
  TargetURL out;
  if (text == "*") return out;
  std::string_view rest = text;
  out.scheme = toLower(takeScheme(rest));
  rest = rest.substr(0, rest.find('?'));  // the query is kept as written
  if (rest.empty() || rest[0] != '/') {
    if (!out.scheme.empty()) return out;  // opaque, as in "localhost:3000"
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      throw Refusal{"first path segment in URL cannot contain colon"};
  }
  if ((!out.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    out.hasAuthority = true;
    parseAuthority(rest.substr(0, slash), out);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  checkEscapes(rest, Part::Path);
  return out;
}

}  // namespace

std::variant<TargetURL, std::string> parseTargetURL(std::string_view text) {
  auto hash = text.find('#');
  std::string_view beforeFragment = text.substr(0, hash);
  try {
    TargetURL out = parseWithoutFragment(beforeFragment);
    try {
      if (hash != std::string_view::npos) checkEscapes(text.substr(hash + 1), Part::Fragment);
    } catch (const Refusal& r) {
      return "parse " + goQuote(text) + ": " + r.text;
    }
    return out;
  } catch (const Refusal& r) {
    return "parse " + goQuote(beforeFragment) + ": " + r.text;
  }
}

}  // namespace wendrift::configstore
