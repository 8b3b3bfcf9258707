// GET for the release server: redirects followed here (the HTTP client never
// follows them), at most `maxRedirects` of them and never from https to
// another scheme, and bodies read up to a limit and cut there.
#pragma once

#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"

namespace pontis::update {

inline constexpr const char* kUserAgent = "pontis/1.0";
inline constexpr int kMaxRedirects = 4;

// Sends GET to url and follows 301, 302, 303, 307 and 308 answers. Errors read
// like the client's: `Get "<url>": too many redirects` when one more redirect
// than maxRedirects comes, `Get "<url>": refusing redirect from https to <scheme>`.
// A redirect is always followed to https; to another scheme only when the
// first request was not https.
core::Result<net::HttpReply> getFollowingRedirects(const core::Context& ctx, const net::HttpClient& client,
                                                   const std::string& url, const std::vector<net::HttpHeader>& headers,
                                                   const net::HttpCallOptions& call, int maxRedirects = kMaxRedirects);

struct LimitedBody {
  net::HttpReply reply;  // status 200 and the first `limit` bytes when cut
  bool cut = false;
};

// The same GET keeping at most `limit` bytes of a 2xx body: the transfer ends
// at the limit and what came so far is the body (as a reader limited to that
// many bytes would see it).
core::Result<LimitedBody> getLimited(const core::Context& ctx, const net::HttpClient& client, const std::string& url,
                                     const std::vector<net::HttpHeader>& headers, size_t limit);

// The Location of a redirect resolved against the URL that answered it.
std::string resolveReference(const std::string& base, const std::string& ref);

}  // namespace pontis::update
