// A feature made for tests, in a module of its own like any real one: it
// handles an event of its own, raises the summary counters, adds a member to
// the announcement (and may own it), types secrets and spawns tasks on request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "feature/feature.hpp"

namespace pontis::testing {

class TestFeature : public feature::SessionFeature {
 public:
  struct Options {
    std::string name = "test";
    // Its own event. Each one raises commands by 1, browser_actions by 2 and
    // sealed_secret_inputs by 3; an argument {"secret":"…"} types that text.
    std::string event = "test.ping";
    std::vector<std::string> moreEvents;  // registered as well (clashes on purpose)
    std::string member = "test";          // its member of the capability record: true
    bool ownsAnnouncement = false;        // sends the record as "test.caps"
    bool viewerless = false;              // shapes the session as one without a viewer
  };

  explicit TestFeature(Options o) : o_(std::move(o)) {}

  std::string_view name() const override { return o_.name; }
  void shape(feature::SessionTraits& traits) const override;
  void registerEvents(feature::FeatureHost& host) override;
  void start(feature::FeatureHost& host) override;
  void addCapabilities(feature::Capabilities& caps) const override { caps.set(o_.member, "true"); }
  bool ownsAnnouncement() const override { return o_.ownsAnnouncement; }
  void announce(feature::FeatureHost& host, const feature::Capabilities& caps) override;
  void stop() override { stopped++; }

  // Waits until the session started the feature; null when it did not within the time.
  feature::FeatureHost* waitStarted(core::Duration limit);
  // Types text through the session on a task of its own.
  void typeSecret(std::string text);
  // Waits until n events arrived.
  bool waitEvents(int n, core::Duration limit);

  std::atomic<int> events{0}, started{0}, stopped{0}, secretsTyped{0};
  std::vector<core::Status> registrations;  // what each on() answered

 private:
  Options o_;
  std::mutex mu_;
  std::condition_variable cv_;
  feature::FeatureHost* host_ = nullptr;
};

// The number of threads of this process, from /proc/self/status.
int processThreads();
// This process's resident and virtual size in KiB, from /proc/self/status.
int64_t processRssKib();
int64_t processVmKib();

}  // namespace pontis::testing
