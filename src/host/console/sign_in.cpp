/*
 * Runs the browser sign-in from start to finish, along with the token lookup around it. login
 * makes a random state and starts a loopback server whose handler passes a code or an error into
 * one-slot channels. It then writes a local page that forwards to the sign-in address, has the
 * browser open that page, and waits for whichever comes first: a code, an error, the end of ctx,
 * or the callback timer. A code goes to exchangeAndSso, which trades it with the login service for
 * a JWT and trades that with the server for the service token. ensureToken returns a stored token,
 * or runs a login that the UI's cancel can end and saves the new token.
 */
#include "host/console/sign_in.hpp"

#include <atomic>

#include "core/channel.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "crypto/random.hpp"
#include "host/console/sign_in_callback.hpp"
#include "host/console/sign_in_page.hpp"

namespace pontis::host {
namespace {

namespace json = core::json;

// Returned when callbackWait passes with no usable callback; signInFailure shows it as "Sign-in
// failed: " followed by this message.
inline constexpr core::Sentinel kLoginTimedOut{"login timed out"};

// One JSON POST under the shared deadline; the reply, or the transport error.
core::Result<net::HttpReply> postJson(const core::Context& ctx, const net::HttpClient& hc, const std::string& url,
                                      std::string body) {
  // Reply bodies are read up to 1u << 20 = 1,048,576 bytes. A non-200 status still counts as a
  // reply here, and the caller judges it.
  return hc.send(
      ctx, {.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)},
      {.bodyCap = 1u << 20});
}

}  // namespace

core::Result<LoginResult> exchangeAndSso(const core::Context& ctx, const net::HttpClient& hc, const core::Logger& log,
                                         const std::string& loginUrl, const std::string& serverUrl,
                                         core::Duration limit, const std::string& code) {
  // The Cancel guard below runs this cancel function on every return, so the deadline's context is
  // released after success and after each early failure.
  auto [c, cancel] = core::withTimeout(ctx, limit);
  struct Cancel {
    core::CancelFn fn;
    ~Cancel() { fn(); }
  } cancelOnReturn{cancel};

  const std::string exchangeUrl = loginUrl + "/api/auth/exchange";
  log.info("login: POST exchange", {{"url", exchangeUrl}});
  // Both requests run under c, so `limit` covers the two of them together: with 30s and an
  // exchange that takes 20s, the sign-on has the remaining 10s.
  auto ex = postJson(c, hc, exchangeUrl, json::ObjectWriter().str("code", code).text());
  if (!ex) return core::failWrap("exchange", ex.error());
  log.info("login: exchange status", {{"status", static_cast<int64_t>(ex->status)}});
  if (ex->status != 200) return core::fail("exchange status " + std::to_string(ex->status));
  std::string jwt;
  {
    auto v = json::parse(ex->body);
    if (!v) return core::failWrap("exchange decode", v.error());
    // The reader fails when the body is not an object holding a string "jwt". A jwt that is
    // present but empty is caught on the next line.
    if (!json::ObjectReader(*v).str("jwt", jwt).ok()) return core::fail("exchange decode: not a login answer");
    if (jwt.empty()) return core::fail("exchange decode: no jwt");
  }

  const std::string ssoUrl = serverUrl + "/api/v1/auth/sso";
  log.info("login: POST sso", {{"url", ssoUrl}});
  auto sso = postJson(c, hc, ssoUrl, json::ObjectWriter().str("jwt", jwt).text());
  if (!sso) return core::failWrap("sso", sso.error());
  log.info("login: sso status", {{"status", static_cast<int64_t>(sso->status)}});
  if (sso->status != 200) return core::fail("sso status " + std::to_string(sso->status));
  auto v = json::parse(sso->body);
  if (!v) return core::failWrap("sso decode", v.error());
  LoginResult out;
  if (!json::ObjectReader(*v).str("token", out.token).ok()) return core::fail("sso decode: not a sign-on answer");
  // The e-mail is optional: a missing or non-object "user", or a missing email, leaves out.email
  // empty without failing, while the token is required.
  if (v->is_object() && v->contains("user") && (*v)["user"].is_object()) {
    (void)json::ObjectReader((*v)["user"]).str("email", out.email);
  }
  if (out.token.empty()) return core::fail("sso decode: no token");
  log.info("login: complete", {{"email", out.email}});
  return out;
}

core::Result<LoginResult> login(const core::Context& ctx, const core::Logger& log, const BrowserOpener& open,
                                const config::Config& cfg, const SignIn& how) {
  // 16 random bytes as hex. The state ties the callback to this sign-in, and if it cannot be made,
  // login fails before anything listens.
  auto state = crypto::secureRandomHex(16);
  if (!state) return std::unexpected(state.error());

  // Each channel has capacity one, so trySend in the handler never blocks the server thread, and
  // any code or error after the first is dropped.
  core::Channel<std::string> codes(1);
  core::Channel<core::Error> errors(1);
  const std::string expected = *state;
  // The handler captures expected by value and captures the channels and log by reference. The
  // Stop guard stops the server before those locals go out of scope.
  auto server = net::LoopbackServer::start({.http =
                                                [&, expected](const net::HttpRequest& req) {
                                                  CallbackOutcome out = handleCallback(req, expected, log);
                                                  // A result that does not fit behind an earlier one is dropped.
                                                  if (out.code) (void)codes.trySend(std::move(*out.code));
                                                  if (out.error) (void)errors.trySend(std::move(*out.error));
                                                  return out.response;
                                                },
                                            .address = "127.0.0.1",
                                            .port = static_cast<uint16_t>(cfg.loopbackPort),
                                            .requestTimeout = 10s,
                                            .maxConnections = 8});
  const std::string address = "127.0.0.1:" + std::to_string(cfg.loopbackPort);
  if (!server) return core::failWrap("loopback listen " + address, server.error());
  struct Stop {
    net::LoopbackServer& s;
    ~Stop() { s.stop(); }
  } stopOnReturn{**server};

  const std::string redirect = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/cb";
  const std::string url =
      cfg.loginUrl + "/login?" +
      core::encodeQuery({{"product", {"pontis"}}, {"redirect_uri", {redirect}}, {"state", {expected}}});
  log.info("login: opening browser", {{"url", url}, {"redirect_uri", redirect}});
  auto page = SignInPage::create(how.pageDir.empty() ? signInPageDir() : how.pageDir, url);
  if (!page) return core::failWrap("open browser", page.error());
  if (auto st = open(page->fileUrl()); !st) return core::failWrap("open browser", st.error());

  const core::Timer limit = core::Timer::after(how.timings.callbackWait);
  // waitFirst reports which source became ready by its position in this list, and the branches
  // below depend on that order: 0 code, 1 error, 2 context ended, 3 timer.
  const int which = core::waitFirst({&codes.readable(), &errors.readable(), &ctx.doneSource(), &limit});
  // The browser came back, or never will: the page has done its work.
  page->remove();
  if (which == 0) {
    log.info("login: code received, exchanging");
    // The channel was reported readable and nothing else here receives from it, so the dereference
    // has a code to read.
    const std::string code = *codes.tryRecv();
    // The exchange gets a fresh client that trusts extraCaFile, and its own exchangeLimit,
    // separate from callbackWait.
    return exchangeAndSso(ctx, net::HttpClient({.extraCaFile = how.extraCaFile}), log, cfg.loginUrl, cfg.serverUrl,
                          how.timings.exchangeLimit, code);
  }
  if (which == 1) {
    core::Error err = *errors.tryRecv();
    log.warn("login: callback error", {{"err", err}});
    return std::unexpected(err);
  }
  if (which == 2) {
    log.warn("login: context cancelled");
    return std::unexpected(ctx.err());
  }
  log.warn("login: timed out waiting for loopback callback", {{"redirect_uri", redirect}});
  return core::fail(kLoginTimedOut);
}

core::Result<std::string> ensureToken(const core::Context& ctx, const core::Logger& log, RequestUi& ui,
                                      device::TokenStore& store, const config::Config& cfg, const SignIn& how) {
  // A stored token skips sign-in entirely, with no change to the UI.
  if (auto token = store.load()) return *token;
  ui.show("Signing in…");
  // Pending UI signals are drained before the watcher starts waiting on cancelRequested.
  ui.drainSignals();

  auto [c, cancel] = core::withCancel(ctx);
  std::atomic<bool> cancelled{false};
  // On a UI cancel, the watcher sets cancelled and cancels c, which ends whichever login step is
  // waiting; it also returns when w ends.
  core::Task watcher(c, [&ui, &cancelled, cancel](const core::Context& w) {
    if (core::waitFirst({&ui.cancelRequested(), &w.doneSource()}) == 0) {
      cancelled = true;
      cancel();
    }
  });
  const BrowserOpener open = [&ui](const std::string& url) { return ui.openBrowser(url); };
  auto result = how.login ? how.login(c, log, open, cfg) : login(c, log, open, cfg, how);
  // Cancelling c first lets the watcher's wait end, so stopping it can return; cancelled is read
  // only after the watcher has stopped.
  cancel();
  watcher.stop();
  // A cancel from the UI wins over whatever login returned, even a success, and in that case
  // nothing is saved.
  if (cancelled) return core::fail(kSignInCancelled);
  if (!result) return std::unexpected(result.error());
  (void)store.save(result->token);
  return result->token;
}

std::string signInFailure(const core::Error& err) {
  // Only the cancel sentinel gets its own text; time-outs and all other errors show their message
  // after "Sign-in failed: ".
  if (core::is(err, kSignInCancelled)) return "Sign-in cancelled";
  return "Sign-in failed: " + err.message();
}

}  // namespace pontis::host
