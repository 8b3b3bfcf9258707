// The account and device requests of the request step: sign out, refresh the
// account, sign in, register and unregister this computer; and the account
// line the status UI shows.
#pragma once

#include <string>

#include "api/records.hpp"
#include "api/service_calls.hpp"
#include "core/context.hpp"
#include "core/task.hpp"
#include "device/token_store.hpp"
#include "host/console/request_ui.hpp"

namespace pontis::host {

struct RequestEnv;

// "$" and the balance with two decimals ("$0.50").
std::string gasBalanceLabel(double balance);
// A balance below one counts as low.
bool lowBalance(double balance);
void showAccount(RequestUi& ui, const api::AccountSummary& account);

// Without a sign-in token ShowSignedOut at once; otherwise a task that shows
// the account when the service answers (5 s) and the token is still there.
core::Task prefetchAccount(const core::Context& ctx, RequestUi& ui, device::TokenStore& store,
                           std::shared_ptr<const api::ServiceClients> service);

void signOut(RequestEnv& env);
void refreshAccount(const core::Context& ctx, RequestEnv& env);
void signInRequest(const core::Context& ctx, RequestEnv& env);
void registerThisComputer(const core::Context& ctx, RequestEnv& env);
void unregisterThisComputer(const core::Context& ctx, RequestEnv& env);

}  // namespace pontis::host
