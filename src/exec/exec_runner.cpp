// The command runner.
#include "exec/exec_runner.hpp"

#include <pwd.h>
#include <unistd.h>

#include <thread>

#include "core/text.hpp"
#include "exec/classify.hpp"
#include "platform/process.hpp"
#include "platform/run_process.hpp"
#include "platform/shell.hpp"

namespace pontis::exec {

// Consent state shared with prompt threads, which may outlive a request and
// (while the person has not answered) the runner itself.
struct ExecRunner::Shared {
  // Once the decision is granted or denied, consent() reads it lock-free and never asks again for
  // the life of the runner.
  std::atomic<int> decision{0};  // 0 undecided, 1 granted, 2 denied
  // Admits one prompt thread at a time. The thread clears it only after it has stored the
  // decision, so a caller that sees it false also sees that decision.
  std::atomic<bool> prompting{false};
  std::mutex mu;
  std::function<void()> onLateDecision;  // cleared when the runner goes
};

// One open question.
struct ExecRunner::Prompt {
  core::OneShot answered;
  std::mutex mu;
  bool finished = false;
  // finished and abandoned are read and written only under mu. A request either sees finished and
  // reads the decision, or it marks the prompt abandoned, and the thread then calls onLateDecision
  // after its answer.
  bool abandoned = false;  // the request that opened it stopped waiting
};

namespace {

constexpr int kGranted = 1, kDenied = 2;  // 0: undecided

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Only ever sets truncated, never clears it, so one flag collects the cuts of both streams.
std::string cutTo(std::string s, size_t cap, bool& truncated) {
  if (s.size() > cap) {
    s.resize(cap);
    truncated = true;
  }
  return s;
}

}  // namespace

std::vector<OfferedShell> detectShells() {
  std::vector<OfferedShell> out;
  for (auto [name, program] : {std::pair{"sh", "/bin/sh"}, std::pair{"bash", "/bin/bash"}}) {
    if (executable(program)) out.push_back({name, program});
  }
  return out;
}

std::string execUserName() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
  return {};
}

ExecRunner::ExecRunner(RunnerHost host, std::string sessionId, RunnerOptions opts)
    : host_(std::move(host)),
      sessionId_(std::move(sessionId)),
      opts_(std::move(opts)),
      store_(std::make_shared<SecretStore>()),
      shared_(std::make_shared<Shared>()) {
  // A shell list given in the options replaces detection entirely; an empty list makes every
  // request fail as an unsupported shell.
  shells_ = opts_.shells ? *opts_.shells : detectShells();
  // When generation fails, seal_ stays empty and sealKey() returns null, and caps() then sends no
  // key.
  if (opts_.makeSealKey) {
    if (auto k = SealKey::generate()) seal_ = std::move(*k);
  }
}

// Clearing the hook under mu means a prompt thread that outlives the runner finds nothing to call.
ExecRunner::~ExecRunner() {
  std::lock_guard lock(shared_->mu);
  shared_->onLateDecision = nullptr;
}

void ExecRunner::setOnLateDecision(std::function<void()> fn) {
  std::lock_guard lock(shared_->mu);
  shared_->onLateDecision = std::move(fn);
}

std::string ExecRunner::consentState() const {
  // The standing grant is asked again on each call. A refusal still reports "ask".
  if ((host_.granted && host_.granted()) || shared_->decision.load() == kGranted) return "granted";
  return "ask";
}

// The checks run in order: standing grant, stored decision, open prompt, then no asker, which
// stores a permanent refusal. Only then does the caller claim the prompt.
ConsentCode ExecRunner::consent(const core::Context& ctx) {
  if (host_.granted && host_.granted()) return kAllowed;
  switch (shared_->decision.load()) {
    case kGranted: return kAllowed;
    case kDenied: return kRefused;
    default: break;
  }
  if (shared_->prompting.load()) return kPromptOpen;
  if (!host_.askSession) {
    shared_->decision.store(kDenied);
    return kRefused;
  }
  bool expected = false;
  // Closes the race with the check above: of two callers, only the one whose exchange succeeds
  // starts a prompt.
  if (!shared_->prompting.compare_exchange_strong(expected, true)) return kPromptOpen;

  auto prompt = std::make_shared<Prompt>();
  // The thread holds its own shared pointers, so it may outlive the request and the runner while
  // the question stays up.
  std::thread([ask = host_.askSession, shared = shared_, prompt] {
    bool yes = false;
    try {
      yes = ask();
    } catch (...) {
      yes = false;  // a failed question is no permission
    }
    shared->decision.store(yes ? kGranted : kDenied);
    shared->prompting.store(false);
    bool late;
    {
      std::lock_guard lock(prompt->mu);
      prompt->finished = true;
      late = prompt->abandoned;
    }
    prompt->answered.fire();
    if (late) {
      std::lock_guard lock(shared->mu);
      if (shared->onLateDecision) shared->onLateDecision();
    }
  }).detach();

  // Returns on the answer, on the end of ctx, or after consentWait, whichever comes first.
  core::waitFirst({&prompt->answered, &ctx.doneSource()}, opts_.consentWait);
  {
    std::lock_guard lock(prompt->mu);
    // Example: with consentWait at 120 s and an answer at 130 s, this returns kNoAnswer. The
    // thread later stores the decision and runs onLateDecision.
    if (!prompt->finished) {
      prompt->abandoned = true;  // the question stays on screen
      return kNoAnswer;
    }
  }
  return shared_->decision.load() == kGranted ? kAllowed : kRefused;
}

core::Result<std::vector<std::string>> ExecRunner::openEnv(const Sealed& sealed) {
  auto plain = openSealed(sealKey(), sealed, sessionId_);
  if (!plain) return core::fail(kErrDecrypt);
  auto env = parseEnvObject(*plain);
  if (!env) return core::fail("could not read secrets: " + env.error().message());
  // Whatever arrived is hidden from now on, even when the request fails below.
  for (const auto& [name, value] : *env) {
    // Empty values are not remembered, since there is nothing to hide.
    if (!value.empty()) store_->add(name, value);
  }
  if (auto problem = execEnvProblem(*env); !problem.empty()) return core::fail(problem);
  std::vector<std::string> entries;
  for (const auto& [name, value] : filterExecEnv(*env)) entries.push_back(name + "=" + value);
  return entries;
}

ExecResult ExecRunner::handle(const core::Context& ctx, const ExecRun& req) {
  ExecResult res;
  res.sessionId = sessionId_;
  res.id = req.id;
  // The text checks come before the busy lock. Sealed secrets are opened before consent, so they
  // are remembered even when consent is then refused.
  if (core::trimSpace(req.command).empty()) {
    res.error = kErrEmpty;
    return res;
  }
  // The shell would see only the text before a NUL, which is not what was checked below.
  if (req.command.find('\0') != std::string::npos) {
    res.error = "command contains a NUL byte";
    return res;
  }
  if (isCatastrophicCommand(req.command)) {
    res.blocked = true;
    res.error = kErrBlocked;
    return res;
  }
  // Matching ignores case, so "BASH" finds bash, but the error quotes the shell as it was sent.
  const std::string shellName = core::asciiLower(req.shell.empty() ? "sh" : req.shell);
  const OfferedShell* shell = nullptr;
  for (const auto& s : shells_) {
    if (s.name == shellName) shell = &s;
  }
  if (shell == nullptr) {
    res.error = "unsupported shell " + core::goQuote(req.shell);
    return res;
  }

  // The lock is held until handle returns, across the consent wait and the run, so a second
  // request meanwhile gets "busy".
  auto busy = tryBusy();
  if (!busy.owns_lock()) {
    res.error = kErrBusy;
    return res;
  }

  std::vector<std::string> env;
  if (req.envSealed) {
    auto opened = openEnv(*req.envSealed);
    if (!opened) {
      res.error = opened.error().message();
      return res;
    }
    env = std::move(*opened);
  }

  switch (consent(ctx)) {
    case kAllowed: break;
    case kRefused:
      res.denied = true;
      res.error = kErrDenied;
      return res;
    // A question already opened by another request is reported as busy.
    case kPromptOpen: res.error = kErrBusy; return res;
    case kNoAnswer: res.error = kErrConsentTimeout; return res;
  }

  if (host_.onCommand) host_.onCommand(req.command);
  run(ctx, *shell, req.command, env, res);
  return res;
}

void ExecRunner::run(const core::Context& ctx, const OfferedShell& shell, const std::string& command,
                     const std::vector<std::string>& env, ExecResult& res) {
  const auto start = GroupReaper::Clock::now();
  // runCtx ends at commandLimit or when ctx ends.
  auto [runCtx, cancel] = core::withTimeout(ctx, opts_.commandLimit);
  std::vector<std::string> procEnv;
  if (!env.empty()) {
    auto merged = platform::mergeEnvironment(platform::currentEnvironment(), env);
    if (!merged) {
      res.error = store_->redact(merged.error().message());
      return;
    }
    procEnv = std::move(*merged);
  }
  int pgid = 0;
  platform::detail::RunLimits limits;
  // With the default outputCap of 65536, 65536 × 16 = 1,048,576, which is exactly 1 MiB. Smaller
  // caps still read at least 1 MiB, so the read limit is well above the reported cap.
  limits.outputLimit = std::max(opts_.outputCap * 16, size_t(1) << 20);
  limits.onStart = [&pgid](int pid) { pgid = pid; };
  platform::ShellResult sr = platform::detail::runProcess(runCtx, {shell.program, "-c", command}, procEnv, limits);
  cancel();
  // The started pid is used as the group id. Background members may run until start +
  // commandLimit, the command's own time limit, and are killed after that.
  if (pgid > 0) reaper_.watch(pgid, start + opts_.commandLimit);

  // A stream cut while reading may end inside a secret; drop that tail so the
  // redaction below cannot miss a piece of one.
  const size_t longest = store_->longestValue();
  for (std::string* s : {&sr.stdoutText, &sr.stderrText}) {
    // Only a stream that hit the read limit is trimmed: with a longest secret of 10 bytes, its
    // last 9 bytes are dropped.
    if (s->size() >= limits.outputLimit && longest > 1) s->resize(s->size() - std::min(s->size(), longest - 1));
  }
  bool truncated = sr.stdoutText.size() >= limits.outputLimit || sr.stderrText.size() >= limits.outputLimit;
  // Redaction runs on the full text before the cut to outputCap, so a secret is matched before the
  // cut could split it.
  res.stdoutText = cutTo(store_->redact(sr.stdoutText), opts_.outputCap, truncated);
  res.stderrText = cutTo(store_->redact(sr.stderrText), opts_.outputCap, truncated);
  res.truncated = truncated;
  res.exitCode = sr.exitCode;
  res.durationMs = sr.durationMs;
  if (sr.err) res.error = store_->redact(sr.err->message());
}

core::Result<std::string> ExecRunner::openSecretText(const Sealed& sealed, const std::string& name) {
  auto text = exec::openSecretText(sealKey(), sealed, sessionId_);
  // Only a non-empty secret is remembered; the result is returned either way.
  if (text && !text->empty()) store_->add(name, *text);
  return text;
}

ExecCaps ExecRunner::caps(std::optional<std::string> browser) const {
  ExecCaps c;
  c.sessionId = sessionId_;
  c.supported = true;
  c.consent = consentState();
  c.os = "linux";
  for (const auto& s : shells_) c.shells.push_back(s.name);
  if (seal_) c.key = seal_->publicB64();
  c.user = execUserName();
  c.browser = std::move(browser);
  return c;
}

std::unique_ptr<ExecRunner> newExecRunner(RunnerHost host, std::string sessionId, RunnerOptions opts) {
  return std::make_unique<ExecRunner>(std::move(host), std::move(sessionId), std::move(opts));
}

}  // namespace pontis::exec
