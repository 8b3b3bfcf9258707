/*
 * Carries out the account and device requests made from the console: signing in and out,
 * refreshing the shown account, and registering or unregistering this computer. Each one works
 * through RequestEnv. The sign-in token store supplies a bearer token for the service clients, and
 * results go to env.ui. Registration changes are saved through an elevated helper when the state
 * needs it, otherwise straight to the device file and token store. Register and unregister also
 * stop and restart presence through env's callbacks, so the running presence follows env.record.
 */
#include "host/console/account_requests.hpp"

#include <cmath>

#include <fmt/format.h>

#include "api/api_error.hpp"
#include "device/device_state_write.hpp"
#include "device/elevated_apply.hpp"
#include "device/hwid.hpp"
#include "device/provisioning.hpp"
#include "host/console/support_request.hpp"
#include "state/state_dirs.hpp"

namespace pontis::host {
namespace {

// An empty devicePath means the default device file.
std::string devicePathOf(const RequestEnv& env) {
  return env.devicePath.empty() ? device::devicePath() : env.devicePath;
}

// An empty hardwareId means the machine's own hardware uuid.
std::string hardwareIdOf(const RequestEnv& env) {
  return env.hardwareId.empty() ? device::hwid::uuid() : env.hardwareId;
}

}  // namespace

std::string gasBalanceLabel(double balance) {
  // As Go prints these.
  if (std::isnan(balance)) return "$NaN";
  // Finite values get two decimals, for example 3 becomes "$3.00".
  if (std::isinf(balance)) return balance > 0 ? "$+Inf" : "$-Inf";
  return fmt::format("${:.2f}", balance);
}

// For example, 0.99 is low and 1.00 is not.
bool lowBalance(double balance) { return balance < 1; }

void showAccount(RequestUi& ui, const api::AccountSummary& account) {
  ui.showSignedIn(account.email, account.plan, gasBalanceLabel(account.gasBalance), lowBalance(account.gasBalance));
}

core::Task prefetchAccount(const core::Context& ctx, RequestUi& ui, device::TokenStore& store,
                           std::shared_ptr<const api::ServiceClients> service) {
  auto token = store.load();
  // Without a token, the UI is set to signed-out synchronously and an empty Task is returned.
  if (!token) {
    ui.showSignedOut();
    return {};
  }
  return core::Task(ctx, [&ui, &store, service = std::move(service), token = *token](const core::Context& c) {
    auto account = service->bearer(token, 5s)->accountSummary(c);
    // Shown only if the run is still on and a token is still stored, so a sign-out during the 5 s
    // call is not undone by a late answer.
    if (account && !c.done() && store.load()) showAccount(ui, *account);
  });
}

void signOut(RequestEnv& env) {
  (void)env.signInTokens->clear();
  env.ui->setSupportPin("");
  env.ui->show("Signed out");
}

void refreshAccount(const core::Context& ctx, RequestEnv& env) {
  auto token = env.signInTokens->load();
  // Does nothing when not signed in; a failed summary also leaves the UI as it was.
  if (!token) return;
  if (auto account = serviceOf(env)->bearer(*token, 5s)->accountSummary(ctx)) {
    showAccount(*env.ui, *account);
  }
}

void signInRequest(const core::Context& ctx, RequestEnv& env) {
  auto token = ensureToken(ctx, env.log, *env.ui, *env.signInTokens, env.cfg, env.signIn);
  // ensureToken's failure is turned into text for the person.
  if (!token) {
    env.ui->show(signInFailure(token.error()));
    return;
  }
  if (auto account = serviceOf(env)->bearer(*token, 5s)->accountSummary(ctx)) {
    showAccount(*env.ui, *account);
  }
  env.ui->show("Signed in");
}

void registerThisComputer(const core::Context& ctx, RequestEnv& env) {
  auto token = env.signInTokens->load();
  if (!token) {
    env.ui->show("Sign in first");
    return;
  }
  const auto client = serviceOf(env)->bearer(*token, 20s);
  // Whose account will own this computer, shown before it does: a sign-in
  // completed by someone else must not register the computer unseen.
  auto account = client->accountSummary(ctx);
  if (!account) {
    env.ui->show("Register failed: " + api::codeOf(account.error()));
    return;
  }
  if (account->email.empty()) {
    env.ui->show("Register failed: the signed-in account has no e-mail address");
    return;
  }
  const std::string owner = account->email;
  env.ui->show("Registering this computer to " + owner + "…");
  const std::string hardwareId = hardwareIdOf(env);
  const std::string sentId = device::recordId(env.record.machineUuid, hardwareId, "");
  const std::string label = device::hostnameLabel();
  // The stored device token, or an empty string, is sent as proof.
  auto answer = client->registerDeviceWithProof(ctx, sentId, label, env.deviceTokens->load().value_or(""));
  if (!answer) {
    if (api::codeOf(answer.error()) == "device_owned") {
      env.ui->show("This computer is registered to another account — its owner must remove it first");
    } else {
      env.ui->show("Register failed: " + api::codeOf(answer.error()));
    }
    return;
  }
  device::DeviceFile rec;
  rec.machineUuid = device::recordId(sentId, hardwareId, answer->deviceId);
  rec.ownerEmail = owner;
  rec.label = label;
  rec.realm = answer->realm;
  rec.mqServer = answer->mq;
  rec.registered = true;
  rec.tokenScope = "machine";
  rec.publicId = answer->publicId;

  // If the elevated save is refused, the computer is registered with the service but not saved
  // here, and the function returns before presence is touched.
  if (state::stateNeedsElevation()) {
    env.ui->show("Waiting for administrator approval to save the registration…");
    if (auto st = device::requestElevatedApply("set-device", "", rec, answer->deviceToken); !st) {
      env.log.warn("register: could not save the registration", {{"err", st.error()}});
      env.ui->show(
          "Registered, but not saved on this computer (administrator approval is needed). Click Register again and "
          "approve.");
      return;
    }
  } else if (auto st = device::commitDeviceState(devicePathOf(env), *env.deviceTokens,
                                                 {rec, device::TokenChange::kSet, answer->deviceToken});
             !st) {
    // In the direct path a save failure is only logged; presence still restarts with the new
    // record.
    env.log.warn("register: could not save the registration", {{"err", st.error().err}});
  }
  // The old presence speaks for the old identity: it stops before the new one starts.
  if (env.stopPresence) env.stopPresence();
  // env.record is replaced between stopping the old presence and starting the new one.
  env.record = rec;
  if (env.startPresence) env.startPresence(rec, answer->deviceToken);
  env.ui->setDeviceStatus("Registered to " + owner);
  env.ui->setMachineId(device::formatPublicId(rec.publicId));
}

void unregisterThisComputer(const core::Context& ctx, RequestEnv& env) {
  // The elevated clear comes first; if it is refused, the function returns before the service
  // call, so nothing changes.
  const bool elevated = state::stateNeedsElevation();
  if (elevated) {
    env.ui->show("Waiting for administrator approval to remove the registration…");
    if (auto st = device::requestElevatedApply("clear-device", "", std::nullopt, ""); !st) {
      env.log.warn("unregister: could not clear the registration", {{"err", st.error()}});
      env.ui->show("Not unregistered — administrator approval is needed.");
      return;
    }
  }
  // The service is told only when signed in, and its answer is ignored.
  if (auto token = env.signInTokens->load()) {
    (void)serviceOf(env)->bearer(*token, 20s)->unregisterDevice(ctx, env.record.machineUuid);
  }
  // A removed device must stop answering connect requests.
  if (env.stopPresence) env.stopPresence();
  env.record = device::DeviceFile{};
  // After clearing, the record keeps only the hardware id as its machine uuid.
  env.record.machineUuid = hardwareIdOf(env);
  // On the elevated path the helper has already cleared the saved state.
  if (!elevated) {
    if (auto st = device::commitDeviceState(devicePathOf(env), *env.deviceTokens,
                                            {env.record, device::TokenChange::kClear, ""});
        !st) {
      env.log.warn("unregister: could not clear the registration", {{"err", st.error().err}});
    }
  }
  env.ui->setDeviceStatus("Not registered");
  env.ui->setMachineId("");
}

}  // namespace pontis::host
