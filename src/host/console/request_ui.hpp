// What the person can ask of the host, and the part of the status UI that
// the request step, the standing PIN and sign-in use beyond StatusUi.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/wait.hpp"
#include "host/connect/status_ui.hpp"

namespace pontis::host {

// One request of the person. A support request names the supporter by e-mail
// or phone; the account and device switches are requests of their own.
struct PersonRequest {
  std::string operatorEmail;
  std::string operatorPhone;
  std::string problem;
  std::string label;
  bool autoStart = false;  // start as soon as the service says active, without asking
  bool signOut = false;
  bool refreshAccount = false;
  bool signIn = false;
  bool registerDevice = false;
  bool unregisterDevice = false;
};

class RequestUi : public StatusUi {
 public:
  // The person's next request; none means the run is over.
  virtual std::optional<PersonRequest> awaitRequest() = 0;
  virtual core::Status openBrowser(const std::string& url) = 0;
  virtual void setDeviceStatus(const std::string& text) = 0;
  virtual void setPin(const std::string& text) = 0;
  virtual void setSupportPin(const std::string& pin) = 0;
  virtual void showSignedIn(const std::string& email, const std::string& plan, const std::string& balance,
                            bool lowBalance) = 0;
  virtual void showSignedOut() = 0;
  virtual bool supportAutoConnect() = 0;
  // Ready while the person's request to refresh the standing PIN is pending;
  // takeSupportRefresh consumes it (false when none was pending).
  virtual const core::Waitable& supportRefreshRequested() = 0;
  virtual bool takeSupportRefresh() = 0;
};

}  // namespace pontis::host
