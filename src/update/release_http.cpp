#include "update/release_http.hpp"

#include "core/text.hpp"
#include "net/url.hpp"

namespace pontis::update {
namespace {

// The sink fails with this sentinel so getLimited can tell its own stop from a transport error.
inline constexpr core::Sentinel kBodyLimitReached{"body limit reached"};

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string schemeOf(const std::string& url) {
  auto u = net::parseUrl(url);
  return u ? u->scheme : std::string();
}

core::Error requestError(const std::string& url, std::string cause) {
  return core::Error::wrap("Get " + core::goQuote(url), core::Error(std::move(cause)));
}

}  // namespace

std::string resolveReference(const std::string& base, const std::string& ref) {
  if (auto r = net::parseUrl(ref); r && !r->scheme.empty()) return ref;
  auto b = net::parseUrl(base);
  if (!b) return ref;
  if (ref.starts_with("//")) return b->scheme + ":" + ref;
  const std::string root = b->scheme + "://" + (b->userinfo.empty() ? "" : b->userinfo + "@") + b->host;
  if (ref.starts_with('/')) return root + ref;
  if (ref.starts_with('?')) return root + b->path + ref;
  const auto slash = b->path.rfind('/');
  const std::string dir = slash == std::string::npos ? "/" : b->path.substr(0, slash + 1);
  return root + dir + ref;
}

core::Result<net::HttpReply> getFollowingRedirects(const core::Context& ctx, const net::HttpClient& client,
                                                   const std::string& url, const std::vector<net::HttpHeader>& headers,
                                                   const net::HttpCallOptions& call, int maxRedirects) {
  const bool startedHttps = schemeOf(url) == "https";
  std::string current = url;
  for (int followed = 0;; ++followed) {
    auto reply = client.send(ctx, {.method = "GET", .url = current, .headers = headers}, call);
    if (!reply || !isRedirect(reply->status)) return reply;
    const std::string location = reply->header("Location");
    if (location.empty()) return reply;  // nothing to follow: the caller sees the 3xx
    const std::string next = resolveReference(current, location);
    // The limit is checked after resolving, so the error names the refused target. With
    // maxRedirects 4, four redirects are followed and the fifth fails.
    if (followed >= maxRedirects) return core::fail(requestError(next, "too many redirects"));
    const std::string scheme = schemeOf(next);
    // Only a chain that started on https is held to https; one started on http may redirect to any
    // scheme.
    if (scheme != "https" && startedHttps) {
      return core::fail(requestError(next, "refusing redirect from https to " + scheme));
    }
    current = next;
  }
}

core::Result<LimitedBody> getLimited(const core::Context& ctx, const net::HttpClient& client, const std::string& url,
                                     const std::vector<net::HttpHeader>& headers, size_t limit) {
  LimitedBody out;
  std::string body;
  net::HttpCallOptions call;
  call.bodyCap = SIZE_MAX;
  call.sink = [&](std::string_view chunk) -> core::Status {
    // body never grows past limit, because a chunk larger than the room left is cut to fit and the
    // transfer stops, so this subtraction cannot wrap.
    const size_t room = limit - body.size();
    if (chunk.size() > room) {
      body.append(chunk.substr(0, room));
      out.cut = true;
      return core::fail(kBodyLimitReached);
    }
    body.append(chunk);
    return core::ok();
  };
  auto reply = getFollowingRedirects(ctx, client, url, headers, call);
  if (!reply) {
    // Any failure other than the sink's own stop is passed through unchanged.
    if (!out.cut || !core::is(reply.error(), kBodyLimitReached)) return std::unexpected(reply.error());
    // Only a 2xx body reaches the sink; which one it was is gone with the transfer.
    out.reply.status = 200;
    out.reply.body = std::move(body);
    return out;
  }
  out.reply = std::move(*reply);
  // A non-2xx status keeps whatever body the client itself returned.
  if (net::HttpReply& r = out.reply; r.status >= 200 && r.status <= 299) r.body = std::move(body);
  return out;
}

}  // namespace pontis::update
