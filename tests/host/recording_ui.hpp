// A RequestUi for tests: records what the host shows, answers questions as
// told, and fires its cancel and end signals on request.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "device/token_store.hpp"
#include "host/console/request_ui.hpp"

namespace pontis::host {

// Every display call appends a string to its own list under one mutex. Questions return the public
// fields, and the test fires cancel, end and refresh to act as the person's input.
class RecordingUi : public RequestUi {
 public:
  // askConsent returns this and records "consent" in asked. autoConnect is what supportAutoConnect
  // returns.
  bool consent = true;
  bool autoConnect = false;
  // Decides openBrowser's result; by default it succeeds without opening anything.
  std::function<core::Status(const std::string&)> opener = [](const std::string&) { return core::ok(); };
  core::OneShot cancel;
  core::OneShot end;
  // Holds one pending refresh. takeSupportRefresh consumes it if one is there, and
  // supportRefreshRequested waits on it.
  core::Channel<bool> refresh{1};

  bool allowAiCommands() override { return false; }
  bool askConsent(bool) override {
    add(asked_, "consent");
    return consent;
  }
  bool askExecSession(const core::Context&) override { return false; }
  const core::Waitable& cancelRequested() override { return cancel; }
  const core::Waitable& endRequested() override { return end; }
  void drainSignals() override {}
  void setMachineId(const std::string& formatted) override { add(events_, "machine id " + formatted); }
  // Phases are recorded as the enum's integer value, so tests compare against strings such as "0".
  void setPhase(UiPhase phase) override { add(phases_, std::to_string(static_cast<int>(phase))); }
  void show(const std::string& label) override { add(labels_, label); }
  void showOverlay(const std::string&) override {}
  std::optional<PersonRequest> awaitRequest() override { return std::nullopt; }
  core::Status openBrowser(const std::string& url) override { return opener(url); }
  void setDeviceStatus(const std::string& text) override { add(events_, "device status " + text); }
  void setPin(const std::string& text) override { add(pins_, text); }
  void setSupportPin(const std::string& pin) override { add(supportPins_, pin); }
  void showSignedIn(const std::string& email, const std::string& plan, const std::string& balance, bool low) override {
    // Joins all the fields into one line, appending " low" only when low is true.
    add(events_, "signed in " + email + " " + plan + " " + balance + (low ? " low" : ""));
  }
  void showSignedOut() override { add(events_, "signed out"); }
  bool supportAutoConnect() override { return autoConnect; }
  const core::Waitable& supportRefreshRequested() override { return refresh.readable(); }
  bool takeSupportRefresh() override { return refresh.tryRecv().has_value(); }

  // Each accessor returns a copy taken under the lock, so a test can read while the host is still
  // calling in.
  std::vector<std::string> labels() const { return get(labels_); }
  std::vector<std::string> pins() const { return get(pins_); }
  std::vector<std::string> supportPins() const { return get(supportPins_); }
  std::vector<std::string> phases() const { return get(phases_); }
  std::vector<std::string> events() const { return get(events_); }
  std::vector<std::string> asked() const { return get(asked_); }

 private:
  void add(std::vector<std::string>& v, std::string s) {
    std::lock_guard lk(mu_);
    v.push_back(std::move(s));
  }
  std::vector<std::string> get(const std::vector<std::string>& v) const {
    std::lock_guard lk(mu_);
    return v;
  }
  mutable std::mutex mu_;
  std::vector<std::string> labels_, pins_, supportPins_, phases_, events_, asked_;
};

// A token store in memory.
class MemoryTokens : public device::TokenStore {
 public:
  // The empty string means no token: load reports it as absent. Constructing with "" and calling
  // clear both leave the store empty.
  explicit MemoryTokens(std::string token = "") : token_(std::move(token)) {}
  std::optional<std::string> load() const override {
    std::lock_guard lk(mu_);
    if (token_.empty()) return std::nullopt;
    return token_;
  }
  // Stores any string. An empty one is later reported by load as no token.
  core::Status save(const std::string& token) override {
    std::lock_guard lk(mu_);
    token_ = token;
    return core::ok();
  }
  core::Status clear() override {
    std::lock_guard lk(mu_);
    token_.clear();
    return core::ok();
  }

 private:
  mutable std::mutex mu_;
  std::string token_;
};

}  // namespace pontis::host
