/*
 * Parses URL text by peeling pieces off a view in a fixed order: first the fragment, then the
 * scheme, then the query, then the authority, leaving the path. Url::string prints the fields
 * back. hostname and port split Url::host when they are called, and treat a leading '[' as a
 * bracketed IPv6 literal. Errors carry the prefix parse "<text>": built by urlError. requireHttps
 * uses parseUrl to check update addresses.
 */
#include "net/url.hpp"

#include <cctype>

#include "core/text.hpp"

namespace pontis::net {
namespace {

core::Error urlError(std::string_view text, std::string_view why) {
  return core::Error("parse " + core::goQuote(text) + ": " + std::string(why));
}

// The first character must be a letter; later ones may also be digits, '+', '-' or '.'. For
// "ws+x:" the scan takes "ws+x"; for "1a:" it stops at index 0.
bool schemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Valid ports are empty or all digits, after the last ':' outside brackets.
bool validHost(std::string_view host, std::string& badPort) {
  // A bracketed host may only have ":port" after the ']'; "[::1]x" is an invalid host with no
  // badPort. Otherwise the last colon starts the port, so "a:b:80" gives port "80", and "h:8a"
  // fails with badPort ":8a". An empty port, as in "h:", passes.
  size_t colon;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    colon = close + 1;
  } else {
    colon = host.rfind(':');
    if (colon == std::string_view::npos) return true;
  }
  std::string_view port = host.substr(colon + 1);
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      badPort = std::string(host.substr(colon));
      return false;
    }
  }
  return true;
}

}  // namespace

// "[::1]:443" gives "::1", and "example.com:80" gives "example.com". With no colon, rfind gives
// npos and the whole host is kept. An unclosed bracket keeps everything after the '['.
std::string Url::hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(h.substr(0, colon));
}

// Starts the search at the ']', so colons inside brackets are skipped, and takes everything after
// the first colon found. "[::1]:8443" gives "8443"; "[::1]" gives "".
std::string Url::port() const {
  std::string_view h = host;
  size_t from = 0;
  if (!h.empty() && h.front() == '[') {
    from = h.find(']');
    if (from == std::string_view::npos) return "";
  }
  size_t colon = h.find(':', from);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

std::string Url::string() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!host.empty() || !userinfo.empty() || scheme == "http" || scheme == "https" || scheme == "ws" ||
      scheme == "wss") {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
  }
  if (!path.empty() && path.front() != '/' && !host.empty()) out += "/";
  out += path;
  if (!rawQuery.empty() || forceQuery) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

// Control characters are rejected across the whole text, the fragment included. The fragment is
// cut off before the query, so a '?' after the '#' stays in the fragment.
core::Result<Url> parseUrl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::unexpected(urlError(text, "net/url: invalid control character in URL"));
  }
  Url u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme.
  size_t i = 0;
  while (i < rest.size() && schemeChar(rest[i], i == 0)) ++i;
  // If the scan stops at anything but ':', there is no scheme and the text is left whole, as for
  // "/path".
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return std::unexpected(urlError(text, "missing protocol scheme"));
    u.scheme = core::asciiLower(rest.substr(0, i));
    rest = rest.substr(i + 1);
  } else if (i == 0 && !rest.empty() && rest[0] == ':') {
    return std::unexpected(urlError(text, "missing protocol scheme"));
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    // Records a bare "?" so that string() prints it again.
    u.forceQuery = u.rawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // Splitting at the last '@' keeps any '@' inside the userinfo with the userinfo.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string badPort;
    if (!validHost(authority, badPort)) {
      if (!badPort.empty()) {
        return std::unexpected(urlError(text, "invalid port " + core::goQuote(badPort) + " after host"));
      }
      return std::unexpected(urlError(text, "invalid host"));
    }
    u.host = std::string(authority);
  } else if (u.scheme.empty()) {
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    // Without a scheme, a colon before the first slash is refused. Example: "1x:y" fails here
    // because the scheme scan stopped at the digit, while "a/b:c" passes.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return std::unexpected(urlError(text, "first path segment in URL cannot contain colon"));
    }
  }
  u.path = std::string(rest);
  return u;
}

core::Status requireHttps(std::string_view url) {
  auto u = parseUrl(url);
  if (!u || u->scheme != "https" || u->hostname().empty()) return core::fail("update URL must be https");
  return core::ok();
}

}  // namespace pontis::net
