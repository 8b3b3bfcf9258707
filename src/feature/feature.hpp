// The seam through which a capability plugs into a session (the command
// runner, the browser runner, the assistant): a feature shapes the session,
// registers the events it handles, starts its tasks once the viewer is
// authenticated, adds to what the session announces, and ends with the
// session. The session itself never grows with a feature, and a feature never
// sees the session's code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "feature/input_event.hpp"
#include "feature/selection.hpp"
#include "platform/display.hpp"

namespace pontis::feature {

// Members of the capability record, by name, as raw JSON, in the order added.
class Capabilities {
 public:
  void set(std::string name, std::string rawJson);
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& members() const { return members_; }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// The counters of the session summary that features raise.
enum class SummaryCounter { kCommands, kBrowserActions, kSealedSecretInputs };

// What kind of session the features make it.
struct SessionTraits {
  // A person watches: the session says "worker.ready", echoes the cursor,
  // offers a WebRTC peer and ends when the viewer has gone.
  bool viewer = true;
  // The session keeps the latest frame for a feature (FeatureHost::frames).
  bool keepFrames = false;
};

// What a session offers its features. Every call is safe from any task.
class FeatureHost {
 public:
  virtual ~FeatureHost() = default;
  virtual const std::string& sessionId() const = 0;
  virtual const core::Logger& log() const = 0;
  // A handler for a session event; only in registerEvents. Refused (and the
  // session does not start) when the session or another feature handles it.
  virtual core::Status on(std::string_view event, std::function<void(std::string_view raw)> handler) = 0;
  virtual core::Status emitJson(std::string_view event, const std::string& json) = 0;
  // Runs fn on a task of its own; the session cancels it when it ends, and
  // joins it as soon as it returns.
  virtual void spawn(std::function<void(const core::Context&)> fn) = 0;
  // Queues input for the desktop (the oldest gives way when the queue is full).
  virtual void enqueueInput(InputEvent ev) = 0;
  virtual const InputQueue& inputQueue() const = 0;
  // Counts as viewer activity, which keeps a session alive.
  virtual void touchViewer() = 0;
  virtual void count(SummaryCounter counter) = 0;
  // Types a secret key by key, exactly its characters, paced so that no key is
  // dropped, under the session's one secret-typing lock (two secrets never
  // interleave). Blocks; false when ctx ended first.
  virtual bool typeSecret(const core::Context& ctx, std::string_view text) = 0;
  // The latest frame and its display; null unless a feature asked for it (SessionTraits::keepFrames).
  virtual FrameHolder* frames() = 0;
  virtual MonitorSel& monitor() = 0;
  virtual const std::vector<platform::Display>& displays() const = 0;
  // Announces the capabilities again (after a feature's state changed).
  virtual void announceCapabilities() = 0;
};

class SessionFeature {
 public:
  virtual ~SessionFeature() = default;
  // Names the feature in errors.
  virtual std::string_view name() const = 0;
  // Before anything else.
  virtual void shape(SessionTraits&) const {}
  // Before the session connects.
  virtual void registerEvents(FeatureHost&) {}
  // Once the viewer is authenticated and the input and capture loops run.
  virtual void start(FeatureHost&) {}
  // Adds members to the capability record the session is about to announce.
  virtual void addCapabilities(Capabilities&) const {}
  // At most one feature of a session owns the announcement: the session asks
  // it to send the record, with every feature's members, after authentication
  // and on every "viewer.hello". Without an owner nothing is announced.
  virtual bool ownsAnnouncement() const { return false; }
  virtual void announce(FeatureHost&, const Capabilities&) {}
  // After the session's tasks have ended.
  virtual void stop() {}
};

using SessionFeatures = std::vector<std::shared_ptr<SessionFeature>>;

}  // namespace pontis::feature
