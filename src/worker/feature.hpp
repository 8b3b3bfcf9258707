// The seam through which a capability plugs into a session (the command
// runner, the browser runner, the assistant): a feature registers the events
// it handles, starts its tasks once the viewer is authenticated, adds to what
// the session announces, and ends with the session. The session itself never
// grows with a feature.
#pragma once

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
#include "platform/display.hpp"
#include "worker/input_loop.hpp"
#include "worker/opts.hpp"
#include "worker/selectors.hpp"

namespace pontis::worker {

// Members of the capability record, by name, as raw JSON, in the order added.
class Capabilities {
 public:
  void set(std::string name, std::string rawJson);
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& members() const { return members_; }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// What a session offers its features. Every call is safe from any task.
class FeatureHost {
 public:
  virtual ~FeatureHost() = default;
  virtual const Opts& opts() const = 0;
  virtual const core::Logger& log() const = 0;
  // A handler for a session event; register them in registerEvents.
  virtual void on(std::string_view event, std::function<void(std::string_view raw)> handler) = 0;
  virtual core::Status emitJson(std::string_view event, const std::string& json) = 0;
  // Runs fn on a task of its own that the session cancels and joins when it ends.
  virtual void spawn(std::function<void(const core::Context&)> fn) = 0;
  // Queues input for the desktop (the oldest gives way when the queue is full).
  virtual void enqueueInput(InputEvent ev) = 0;
  virtual const InputQueue& inputQueue() const = 0;
  // Counts as viewer activity, which keeps a session alive.
  virtual void touchViewer() = 0;
  // The latest frame and its display; autonomous sessions only, else null.
  virtual FrameHolder* frames() = 0;
  virtual MonitorSel& monitor() = 0;
  virtual const std::vector<platform::Display>& displays() const = 0;
  // Announces the capabilities again (after a feature's state changed).
  virtual void announceCapabilities() = 0;
};

class SessionFeature {
 public:
  virtual ~SessionFeature() = default;
  // Before the session connects.
  virtual void registerEvents(FeatureHost&) {}
  // Once the viewer is authenticated and the input and capture loops run.
  virtual void start(FeatureHost&) {}
  // Adds members to the capability record the session is about to announce.
  virtual void addCapabilities(Capabilities&) const {}
  // Sends this feature's announcement, if it has one, with every feature's members.
  virtual void announce(FeatureHost&, const Capabilities&) {}
  // After the session's tasks have ended.
  virtual void stop() {}
};

using SessionFeatures = std::vector<std::shared_ptr<SessionFeature>>;

}  // namespace pontis::worker
