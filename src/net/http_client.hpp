// The one HTTP client every caller of the service, the AI relay and the
// release server goes through (libcurl underneath). It never follows a
// redirect: a credential header must not travel to whatever host a Location
// names, so a caller that wants redirects follows them itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace pontis::net {

using namespace std::chrono_literals;

// A 2xx answer's body grew past the call's cap; nothing of it was kept.
inline constexpr core::Sentinel kResponseTooLarge{"response body too large"};
// The client's own time-out (not the context's deadline) ended the call.
inline constexpr core::Sentinel kClientTimeout{"Client.Timeout exceeded"};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  // Sent in this order with canonical names ("x-api-key" → "X-Api-Key").
  std::vector<HttpHeader> headers;
  // No body at all when absent; an empty body still sends Content-Length: 0.
  std::optional<std::string> body;
};

struct HttpReply {
  int status = 0;
  std::vector<HttpHeader> headers;  // canonical names, in arrival order
  std::string body;                 // empty when a sink took it
  bool bodyCut = false;             // a non-2xx body was cut at errorBodyCap

  // The first value of a header (name compared ignoring case); empty when absent.
  std::string header(std::string_view name) const;
};

// Receives a 2xx body chunk by chunk; an error ends the transfer with it.
using BodySink = std::function<core::Status(std::string_view chunk)>;

inline constexpr size_t kDefaultBodyCap = 16u << 20;

struct HttpCallOptions {
  // Largest 2xx body; more ends the call with kResponseTooLarge.
  size_t bodyCap = kDefaultBodyCap;
  // A non-2xx body is kept up to this many bytes and cut silently after them.
  size_t errorBodyCap = 64u << 10;
  // When set, a 2xx body goes here instead of HttpReply::body.
  BodySink sink;
};

struct HttpClientOptions {
  // The whole call, from connecting to the last body byte; zero means none.
  core::Duration timeout = core::Duration::zero();
  core::Duration connectTimeout = 15s;
  // PEM certificates trusted in addition to the system roots (tests use a CA
  // made at test time).
  std::string extraCaFile;
};

// Go's canonical header form: "content-type" → "Content-Type". A name with a
// byte that cannot appear in a header name is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {});

  // One request. Transport failures read like Go's: `Post "https://…": cause`,
  // the cause being the context's error (found with core::is) when the
  // context ended the call. Any status is an answer, 3xx included.
  core::Result<HttpReply> send(const core::Context& ctx, const HttpCall& req, const HttpCallOptions& call = {}) const;

  const HttpClientOptions& options() const { return opts_; }

 private:
  HttpClientOptions opts_;
  std::string extraCaPem_;
};

}  // namespace pontis::net
