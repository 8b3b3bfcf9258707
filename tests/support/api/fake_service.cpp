/*
 * Stands in for the remote API in tests: the account and device call objects it hands out turn
 * each call into a FakeCall holding the token, the call name, the arguments joined by spaces and
 * the timeout. Each call goes to FakeService::record, which appends it to the call log and fetches
 * the answer function set for that call under mu_, then runs that function outside the lock. The
 * Status overload shown here returns core::ok() when no answer is set. Tests set answers through
 * answer() and inspect what was called through calls(), callTexts() and count().
 */
#include "support/api/fake_service.hpp"

#include <algorithm>

#include "api/api_error.hpp"

namespace pontis::testing {
namespace {

using A = FakeService::Answers;

// Joins parts with single spaces, for example {"a@b", "slow"} becomes "a@b slow"; no parts give an
// empty string.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// Holds a reference to the service, so the service must outlive every object that bearer()
// returns.
class FakeAccount : public api::AccountCalls {
 public:
  FakeAccount(const FakeService& svc, std::string token, core::Duration timeout)
      : svc_(svc), token_(std::move(token)), timeout_(timeout) {}

  core::Result<api::MineResp> mine(const core::Context&) const override { return svc_.record(call("mine"), &A::mine); }
  core::Result<api::SupportRequestAnswer> requestSupport(const core::Context&, std::string_view email,
                                                         std::string_view problem,
                                                         std::string_view phone) const override {
    return svc_.record(call("requestSupport", {email, problem, phone}), &A::requestSupport);
  }
  core::Result<api::StandingPinAnswer> standingPin(const core::Context&, bool refresh) const override {
    // Booleans are recorded as words ("refresh" or "keep") so callTexts() shows which way the flag
    // went.
    return svc_.record(call("standingPin", {refresh ? "refresh" : "keep"}), &A::standingPin);
  }
  core::Result<api::AccountSummary> accountSummary(const core::Context&) const override {
    return svc_.record(call("accountSummary"), &A::accountSummary);
  }
  core::Status cancel(const core::Context&, std::string_view id) const override {
    return svc_.record(call("cancel", {id}), &A::cancel);
  }
  core::Status reportViewerTicket(const core::Context&, std::string_view id, std::string_view ticket) const override {
    return svc_.record(call("reportViewerTicket", {id, ticket}), &A::reportViewerTicket);
  }
  core::Status end(const core::Context&, std::string_view id) const override {
    return svc_.record(call("end", {id}), &A::end);
  }
  core::Result<api::ConsentAnswer> consent(const core::Context&, std::string_view id, bool accept) const override {
    return svc_.record(call("consent", {id, accept ? "accept" : "decline"}), &A::consent);
  }
  core::Result<api::AnonSupportRequestAnswer> requestSupportAnon(const core::Context&, std::string_view email,
                                                                 std::string_view phone, std::string_view problem,
                                                                 std::string_view label) const override {
    // Arguments are recorded in parameter order, here email, phone, problem, label, which differs
    // from requestSupport's order.
    return svc_.record(call("requestSupportAnon", {email, phone, problem, label}), &A::requestSupportAnon);
  }
  core::Result<api::AnonStatusResp> anonStatus(const core::Context&, std::string_view id) const override {
    return svc_.record(call("anonStatus", {id}), &A::anonStatus);
  }
  core::Status anonCancel(const core::Context&, std::string_view id) const override {
    return svc_.record(call("anonCancel", {id}), &A::anonCancel);
  }
  core::Status anonEnd(const core::Context&, std::string_view id) const override {
    return svc_.record(call("anonEnd", {id}), &A::anonEnd);
  }
  core::Status anonReportViewerTicket(const core::Context&, std::string_view id,
                                      std::string_view ticket) const override {
    return svc_.record(call("anonReportViewerTicket", {id, ticket}), &A::anonReportViewerTicket);
  }
  core::Result<api::DeviceRegistrationAnswer> registerDeviceWithProof(const core::Context&, std::string_view id,
                                                                      std::string_view label,
                                                                      std::string_view deviceToken) const override {
    return svc_.record(call("registerDeviceWithProof", {id, label, deviceToken}), &A::registerDeviceWithProof);
  }
  core::Status unregisterDevice(const core::Context&, std::string_view id) const override {
    return svc_.record(call("unregisterDevice", {id}), &A::unregisterDevice);
  }

 private:
  // Stamps every call with this object's token and timeout so tests can check which credentials
  // and deadline a caller used.
  FakeCall call(std::string name, std::initializer_list<std::string_view> args = {}) const {
    return {.token = token_, .name = std::move(name), .args = joined(args), .timeout = timeout_};
  }
  const FakeService& svc_;
  std::string token_;
  core::Duration timeout_;
};

class FakeDevice : public api::DeviceCalls {
 public:
  FakeDevice(const FakeService& svc, std::string token, core::Duration timeout)
      : svc_(svc), token_(std::move(token)), timeout_(timeout) {}

  core::Status seen(const core::Context&, std::string_view machineId) const override {
    return svc_.record(call("seen", {machineId}), &A::seen);
  }
  core::Result<api::AcceptAnswer> accept(const core::Context&, std::string_view machineId, std::string_view sessionId,
                                         bool claim) const override {
    // claim is recorded as "claim" or "no-claim".
    return svc_.record(call("accept", {machineId, sessionId, claim ? "claim" : "no-claim"}), &A::accept);
  }
  core::Status reject(const core::Context&, std::string_view machineId, std::string_view sessionId) const override {
    return svc_.record(call("reject", {machineId, sessionId}), &A::reject);
  }
  core::Status reportViewerTicket(const core::Context&, std::string_view machineId, std::string_view sessionId,
                                  std::string_view ticket) const override {
    // Recorded as "deviceViewerTicket" so it stays apart from the account call of the same method
    // name, both in the log and in count().
    return svc_.record(call("deviceViewerTicket", {machineId, sessionId, ticket}), &A::deviceViewerTicket);
  }

 private:
  FakeCall call(std::string name, std::initializer_list<std::string_view> args) const {
    return {.token = token_, .name = std::move(name), .args = joined(args), .timeout = timeout_};
  }
  const FakeService& svc_;
  std::string token_;
  core::Duration timeout_;
};

}  // namespace

// Each call returns a new object bound to this service; calls made through any of them land in one
// shared log.
std::unique_ptr<api::AccountCalls> FakeService::bearer(const std::string& token, core::Duration timeout) const {
  return std::make_unique<FakeAccount>(*this, token, timeout);
}

std::unique_ptr<api::DeviceCalls> FakeService::device(const std::string& deviceToken, core::Duration timeout) const {
  return std::make_unique<FakeDevice>(*this, deviceToken, timeout);
}

// Answers are changed under mu_, so a test may set them while calls run on other threads.
void FakeService::answer(const std::function<void(Answers&)>& set) {
  std::lock_guard lk(mu_);
  set(answers);
}

// Copies the answer out under the lock and calls it after the lock is released, so the answer
// function never runs while mu_ is held; every call is logged, including those whose answer then
// fails.
core::Status FakeService::record(FakeCall call, StatusAnswer Answers::*which) const {
  StatusAnswer fn;
  {
    std::lock_guard lk(mu_);
    calls_.push_back(call);
    fn = answers.*which;
  }
  if (!fn) return core::ok();
  return fn(call);
}

// Returns a copy taken under the lock, so later calls do not change a list already returned.
std::vector<FakeCall> FakeService::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<std::string> FakeService::callTexts() const {
  std::vector<std::string> out;
  for (const auto& c : calls()) out.push_back(c.text());
  return out;
}

// Counts logged calls with exactly this name, for example two end() calls give 2 for "end"; device
// reportViewerTicket calls count under "deviceViewerTicket".
int FakeService::count(const std::string& name) const {
  const auto all = calls();
  return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const FakeCall& c) { return c.name == name; }));
}

// Builds the api error for the given status and code with body {"error":"<code>"} through
// api::apiError.
core::Error serviceError(int status, const std::string& code) {
  return api::apiError(status, code, R"({"error":")" + code + R"("})");
}

}  // namespace pontis::testing
