// URLs parsed and printed the way Go's net/url does for the addresses we
// handle (absolute http, https, ws and wss addresses).
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace pontis::net {

struct Url {
  std::string scheme;       // lower case
  std::string userinfo;     // raw, without the "@"
  std::string host;         // host[:port] as written (IPv6 in brackets)
  std::string path;         // raw path, may be empty
  std::string rawQuery;     // without the "?"
  std::string fragment;     // without the "#"
  bool forceQuery = false;  // a "?" with nothing after it

  // The host without port and brackets.
  std::string hostname() const;
  // The port as written, or empty.
  std::string port() const;
  // The whole address again.
  std::string string() const;
};

// Errors read like Go's: parse "x": missing protocol scheme.
core::Result<Url> parseUrl(std::string_view text);

// "update URL must be https" unless url parses with the scheme https and a host.
core::Status requireHttps(std::string_view url);

}  // namespace pontis::net
