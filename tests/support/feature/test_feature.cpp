/*
 * Implements the test feature: its event handler raises the commands, browser-actions and
 * sealed-secret-input counters by 1, 2 and 3, may type a secret, and bumps events. start stores
 * the host under mu_ and wakes waiters on cv_. waitStarted and waitEvents sleep on that condition
 * variable, and typeSecret reads host_ under the same lock. The file also reads thread and memory
 * figures from /proc/self/status.
 */
#include "support/feature/test_feature.hpp"

#include <fstream>

#include "core/json.hpp"

namespace pontis::testing {

void TestFeature::shape(feature::SessionTraits& traits) const {
  if (o_.viewerless) traits.viewer = false;
}

void TestFeature::registerEvents(feature::FeatureHost& host) {
  // The handler captures host by reference, so the host must outlive this registration.
  registrations.push_back(host.on(o_.event, [this, &host](std::string_view raw) {
    host.count(feature::SummaryCounter::kCommands);
    for (int i = 0; i < 2; ++i) host.count(feature::SummaryCounter::kBrowserActions);
    for (int i = 0; i < 3; ++i) host.count(feature::SummaryCounter::kSealedSecretInputs);
    if (auto v = core::json::parse(raw); v && v->is_object() && v->contains("secret")) {
      typeSecret(v->value("secret", ""));
    }
    {
      std::lock_guard lock(mu_);
      // events changes under mu_ before notify_all, so a waiter cannot test its predicate between
      // the change and the wake-up and miss it.
      events++;
    }
    cv_.notify_all();
  }));
  // These handlers do nothing; only what each on() answered matters, kept in registrations.
  for (const auto& e : o_.moreEvents) registrations.push_back(host.on(e, [](std::string_view) {}));
}

void TestFeature::start(feature::FeatureHost& host) {
  {
    std::lock_guard lock(mu_);
    host_ = &host;
    started++;
  }
  cv_.notify_all();
}

void TestFeature::announce(feature::FeatureHost& host, const feature::Capabilities& caps) {
  // The body begins with session_id, then appends each capability with its raw JSON value, e.g.
  // {"session_id":"…","test":true}.
  std::string body = R"({"session_id":)" + core::json::quote(host.sessionId());
  for (const auto& [name, raw] : caps.members()) body += "," + core::json::quote(name) + ":" + raw;
  (void)host.emitJson("test.caps", body + "}");
}

feature::FeatureHost* TestFeature::waitStarted(core::Duration limit) {
  std::unique_lock lock(mu_);
  // On timeout host_ is returned as it stands, still null.
  cv_.wait_for(lock, limit, [&] { return host_ != nullptr; });
  return host_;
}

bool TestFeature::waitEvents(int n, core::Duration limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return events.load() >= n; });
}

void TestFeature::typeSecret(std::string text) {
  feature::FeatureHost* host = nullptr;
  {
    std::lock_guard lock(mu_);
    host = host_;
  }
  if (!host) return;
  // secretsTyped counts only the calls the host reports as successful.
  host->spawn([this, host, text = std::move(text)](const core::Context& c) {
    if (host->typeSecret(c, text)) secretsTyped++;
  });
}

namespace {

// Matching "key:" rather than "key" keeps one field from matching a longer name. stoll skips the
// leading blanks and stops at the " kB" unit. The result is -1 when the field is absent.
int64_t statusField(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

}  // namespace

int processThreads() { return static_cast<int>(statusField("Threads")); }
int64_t processRssKib() { return statusField("VmRSS"); }
int64_t processVmKib() { return statusField("VmSize"); }

}  // namespace pontis::testing
