// The service's API in memory, for unit tests of the host's decisions: every
// call is recorded (with the token it carried), and each answers what the
// test set — by default a plain success.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/service_calls.hpp"

namespace pontis::testing {

struct FakeCall {
  std::string token;  // the bearer or device token of the client that made it
  std::string name;   // "mine", "accept", …
  std::string args;   // the arguments, space-separated
  core::Duration timeout{};
  std::string text() const { return args.empty() ? name : name + " " + args; }
};

class FakeService : public api::ServiceClients {
 public:
  template <typename T>
  using Answer = std::function<core::Result<T>(const FakeCall&)>;
  using StatusAnswer = std::function<core::Status(const FakeCall&)>;

  // What each call answers; set before the code under test runs, or under lock().
  struct Answers {
    Answer<api::MineResp> mine;
    Answer<api::SupportRequestAnswer> requestSupport;
    Answer<api::StandingPinAnswer> standingPin;
    Answer<api::AccountSummary> accountSummary;
    StatusAnswer cancel, end, reportViewerTicket;
    Answer<api::ConsentAnswer> consent;
    Answer<api::AnonSupportRequestAnswer> requestSupportAnon;
    Answer<api::AnonStatusResp> anonStatus;
    StatusAnswer anonCancel, anonEnd, anonReportViewerTicket;
    Answer<api::DeviceRegistrationAnswer> registerDeviceWithProof;
    StatusAnswer unregisterDevice;
    // The device key's calls.
    StatusAnswer seen, reject, deviceViewerTicket;
    Answer<api::AcceptAnswer> accept;
  };

  std::unique_ptr<api::AccountCalls> bearer(const std::string& token, core::Duration timeout) const override;
  std::unique_ptr<api::DeviceCalls> device(const std::string& deviceToken, core::Duration timeout) const override;

  // Replaces answers while the code under test may be running.
  void answer(const std::function<void(Answers&)>& set);

  std::vector<FakeCall> calls() const;
  // Each call as "name args".
  std::vector<std::string> callTexts() const;
  // How many calls of `name` were made.
  int count(const std::string& name) const;

  Answers answers;

  // Used by the clients this service makes.
  core::Status record(FakeCall call, StatusAnswer Answers::*which) const;
  template <typename T>
  core::Result<T> record(FakeCall call, Answer<T> Answers::*which) const {
    Answer<T> fn;
    {
      std::lock_guard lk(mu_);
      calls_.push_back(call);
      fn = answers.*which;
    }
    if (!fn) return T{};
    return fn(call);
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<FakeCall> calls_;
};

// An error answer of the service: the status and its "error" code.
core::Error serviceError(int status, const std::string& code);

}  // namespace pontis::testing
