/*
 * Carries out one browser request at a time for a session. run checks the request, takes the
 * command runner's busy lock, opens sealed text, looks up the ref in the last outline, asks
 * consent and shows the label. act then gets the browser through browserFor, acts on the current
 * tab under a time limit and a DialogWatch, and returns a fresh snapshot whose refs replace refs_.
 * mu_ guards closed_, proc_, refs_, secrets_ and secretNodes_, and the browser process is killed
 * only outside that lock. Every secret gathered feeds redactor(), which covers error texts,
 * labels, dialog messages and snapshots.
 */
#include "browser/browser_runner.hpp"

#include <limits>
#include <thread>

#include "browser/browser_error.hpp"
#include "browser/browser_rules.hpp"

namespace pontis::browser {
namespace {

// Reads back what the filled element now shows: innerText for editable content, otherwise its
// value, with a null value read as "".
constexpr const char* kReadBackFunction =
    "function(){\n  return this.isContentEditable ? String(this.innerText || '') : String(this.value == null ? '' : "
    "this.value);\n}";

bool needsRef(const std::string& action) { return action == "fill" || action == "click" || action == "select"; }

// Cancels the action's context when the page opens a dialog, so that nothing
// waits on a page the person has to answer first.
class DialogWatch {
 public:
  // The thread waits for the first of two signals. The tab's dialog signal (index 0) cancels the
  // child context; the child context ending needs no action. The destructor cancels first, so the
  // wait always returns and join cannot block until a dialog appears.
  DialogWatch(const core::Context& parent, const std::shared_ptr<BrowserTab>& tab) {
    auto [ctx, cancel] = core::withCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([tab, ctx = ctx_, cancel = cancel_] {
      if (core::waitFirst({&tab->dialogSignal(), &ctx.doneSource()}) == 0) cancel();
    });
  }
  ~DialogWatch() {
    cancel_();
    thread_.join();
  }
  DialogWatch(const DialogWatch&) = delete;
  DialogWatch& operator=(const DialogWatch&) = delete;
  const core::Context& ctx() const { return ctx_; }

 private:
  core::Context ctx_;
  core::CancelFn cancel_;
  std::thread thread_;
};

}  // namespace

BrowserRunner::BrowserRunner(exec::ExecRunner& exec, BrowserInstall install, core::Logger log, BrowserLaunch launch,
                             std::chrono::milliseconds actionLimit)
    : exec_(exec),
      install_(std::move(install)),
      log_(std::move(log)),
      launch_(launch ? std::move(launch) : BrowserLaunch(launchBrowser)),
      actionLimit_(actionLimit) {}

BrowserRunner::~BrowserRunner() { close(); }

// Redacting after run also covers secrets added during it, such as the read-back form of a typed
// secret.
BrowserResult BrowserRunner::handle(const core::Context& ctx, const BrowserRun& req) {
  BrowserResult res = run(ctx, req);
  if (!res.error.empty()) res.error = redactor()(res.error);
  return res;
}

// Because of this order, a request fails without asking the person if it is invalid, arrives while
// the runner is busy, cannot be decrypted or names a stale ref. `busy` keeps the command runner's
// lock until return, so the lock is held through both consent and the action.
BrowserResult BrowserRunner::run(const core::Context& ctx, const BrowserRun& req) {
  BrowserResult res;
  res.id = req.id;
  if (auto problem = browserValidate(req); !problem.empty()) {
    res.error = problem;
    return res;
  }
  auto busy = exec_.tryBusy();
  if (!busy.owns_lock()) {
    res.error = exec::kErrBusy;
    return res;
  }
  const std::string action = browserAction(req.action);
  std::string text = req.text;
  const bool secret = action == "fill" && req.textSealed.has_value();
  if (secret) {
    // Known to the command runner at once: a command's output hides it even if no fill follows.
    auto opened = exec_.openSecretText(*req.textSealed, kBrowserSecretName);
    if (!opened) {
      res.error = exec::kErrDecrypt;
      return res;
    }
    text = std::move(*opened);
  }
  // live() drops a dead browser and clears refs_, so after a crash the lookup below fails with
  // kUnknownRefText instead of acting on old nodes.
  const auto proc = live();
  OutlineRef ref;
  if (needsRef(action)) {
    std::lock_guard lock(mu_);
    // A ref of 0, of -1 (unreadable) or beyond int, such as 3000000000, finds nothing.
    auto it =
        req.ref > 0 && req.ref <= std::numeric_limits<int>::max() ? refs_.find(static_cast<int>(req.ref)) : refs_.end();
    if (it == refs_.end()) {
      res.error = kUnknownRefText;
      return res;
    }
    ref = it->second;
  }
  if (!proc && action != "navigate") {
    res.error = kNoPageText;
    return res;
  }
  switch (exec_.consent(ctx)) {
    case exec::kAllowed: break;
    case exec::kRefused:
      res.denied = true;
      res.error = exec::kErrDenied;
      return res;
    case exec::kPromptOpen: res.error = exec::kErrBusy; return res;
    case exec::kNoAnswer: res.error = exec::kErrConsentTimeout; return res;
  }
  exec_.showAction(redactor()(browserLabel(ref, req)));
  // Recorded before acting, so the snapshot taken after the fill already hides this node and text.
  // Texts of three bytes or fewer are not added.
  if (secret) {
    std::lock_guard lock(mu_);
    if (ref.backendNodeId != 0) secretNodes_.insert(ref.backendNodeId);
    if (text.size() > 3) secrets_.push_back(text);
  }

  auto [actionCtx, cancel] = core::withTimeout(ctx, actionLimit_);
  auto out = act(actionCtx, req, action, ref, text, secret);
  if (!out) {
    res.error = browserErrorText(actionCtx, out.error());
  } else {
    res.url = out->snap.url;
    res.title = out->snap.title;
    res.outline = out->snap.outline.text;
    res.truncated = out->snap.outline.truncated;
    // A navigate can succeed at the protocol level yet carry the page's errorText; the snapshot is
    // still returned, with ok left false.
    if (out->navError.empty()) {
      res.ok = true;
    } else {
      res.error = out->navError;
    }
  }
  cancel();
  return res;
}

core::Result<std::shared_ptr<BrowserProc>> BrowserRunner::browserFor(const core::Context& ctx,
                                                                     const std::string& action) {
  {
    std::lock_guard lock(mu_);
    if (proc_) return proc_;
  }
  // Only navigate may launch a browser. The launch runs outside mu_; if close() ran in the
  // meantime, the new browser is killed so none outlives close.
  if (action != "navigate") return core::fail(browserError(kNoPageText));
  auto launched = launch_(ctx, install_);
  if (!launched) {
    log_.warn("remote browser: launch failed", {{"browser", install_.name}, {"err", launched.error()}});
    return core::fail(browserError(kErrLaunch));
  }
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      proc_ = *launched;
      return proc_;
    }
  }
  (*launched)->kill();
  return core::fail(browserError(kErrClosed));
}

core::Result<BrowserRunner::Outcome> BrowserRunner::act(const core::Context& ctx, const BrowserRun& req,
                                                        const std::string& action, const OutlineRef& ref,
                                                        const std::string& text, bool secret) {
  auto proc = browserFor(ctx, action);
  if (!proc) return std::unexpected(proc.error());
  auto current = (*proc)->currentTab(ctx, action == "navigate");
  if (!current) return std::unexpected(current.error());
  std::shared_ptr<BrowserTab> tab = *current;
  if (auto d = tab->dialogOpen()) return core::fail(browserDialogError(*d, redactor()));

  // From here every call uses opCtx, which ends when a dialog opens; failWith then reports the
  // dialog rather than the cancellation it caused.
  DialogWatch watch(ctx, tab);
  const core::Context& opCtx = watch.ctx();
  auto failWith = [&](const core::Error& err) -> core::Result<Outcome> {
    if (auto d = tab->dialogOpen()) return core::fail(browserDialogError(*d, redactor()));
    return std::unexpected(err);
  };

  if (needsRef(action)) {
    if (auto st = tab->verify(opCtx, redactor(), ref); !st) return failWith(st.error());
  }
  const auto marked = tab->mark();
  const bool expectNavigation = action == "navigate" || action == "back";
  std::string navError;
  core::Status st = core::ok();
  if (action == "navigate") {
    auto r = tab->navigate(opCtx, browserCheckURL(req.url).first);
    if (r) {
      navError = *r;
    } else {
      st = std::unexpected(r.error());
    }
  } else if (action == "back") {
    st = tab->back(opCtx);
  } else if (action == "fill") {
    st = tab->fill(opCtx, ref.backendNodeId, text);
    if (secret) {
      // The page may show the text reformatted (grouped digits, changed
      // spaces); that form is as secret as the typed one.
      auto shown = tab->callOn(opCtx, ref.backendNodeId, kReadBackFunction, {});
      if (shown && *shown != text && shown->size() > 3) addSecret(*shown);
    }
  } else if (action == "click") {
    st = tab->click(opCtx, ref.backendNodeId);
  } else if (action == "press") {
    st = tab->press(opCtx, req.key);
  } else if (action == "select") {
    st = tab->selectOption(opCtx, ref.backendNodeId, req.value);
  }

  // After a successful action the tab settles. If a popup was adopted, the snapshot reads that new
  // tab once it has loaded.
  if (st && action != "snapshot") {
    tab->settle(opCtx, marked, expectNavigation);
    if (auto popup = (*proc)->adoptPopup(opCtx); popup && *popup) {
      (*popup)->settleNew(opCtx);
      tab = *popup;
    }
  }
  Snapshot snap;
  if (st) {
    auto s = tab->snapshot(opCtx, redactor(), secretNodeSet());
    // Not retried when the context has ended or the connection has closed, since a second read
    // would fail the same way.
    if (!s && !opCtx.done() && !isCdpClosed(s.error())) {
      // The page was replaced while it was read: once more after it settles.
      tab->settle(opCtx, tab->mark(), true);
      s = tab->snapshot(opCtx, redactor(), secretNodeSet());
    }
    if (s) {
      snap = std::move(*s);
    } else {
      st = std::unexpected(s.error());
    }
  }
  if (!st) return failWith(st.error());
  {
    std::lock_guard lock(mu_);
    // refs_ changes only on success; after a failure the previous outline's refs stay in place for
    // lookup.
    refs_ = snap.outline.refs;
  }
  return Outcome{std::move(snap), std::move(navError)};
}

// Kept here for redactor() and also given to the command runner under the empty name, so command
// output hides it as well.
void BrowserRunner::addSecret(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    secrets_.push_back(text);
  }
  exec_.secrets().add(kBrowserSecretName, text);
}

std::shared_ptr<BrowserProc> BrowserRunner::live() {
  std::shared_ptr<BrowserProc> dead;
  {
    std::lock_guard lock(mu_);
    if (!proc_ || proc_->alive()) return proc_;
    dead = std::move(proc_);
    refs_.clear();
  }
  dead->kill();
  return nullptr;
}

void BrowserRunner::close() {
  std::shared_ptr<BrowserProc> gone;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    gone = std::move(proc_);
    refs_.clear();
    secrets_.clear();
    secretNodes_.clear();
  }
  if (gone) gone->kill();
}

// Built on each call from a copy taken under mu_, so it includes secrets added since any earlier
// redactor was made.
Redactor BrowserRunner::redactor() const {
  std::vector<std::string> all;
  {
    std::lock_guard lock(mu_);
    all = secrets_;
  }
  for (auto& v : exec_.secrets().values()) all.push_back(std::move(v));
  return outlineRedactor(all);
}

NodeIdSet BrowserRunner::secretNodeSet() const {
  std::lock_guard lock(mu_);
  return secretNodes_;
}

}  // namespace pontis::browser
