// The browser runner as a session feature: "browser.run" in, "browser.result"
// out, sharing the command runner's consent, lock, key and secrets.
#pragma once

#include <memory>

#include "browser/browser_runner.hpp"
#include "browser/discovery.hpp"
#include "feature/feature.hpp"

namespace pontis::browser {

// `exec` is the session's command runner feature (exec::execFeature), which
// must register its events before this one. An empty `launch` is launchBrowser.
std::shared_ptr<feature::SessionFeature> browserFeature(std::shared_ptr<feature::SessionFeature> exec,
                                                        BrowserInstall install, BrowserLaunch launch = {});

}  // namespace pontis::browser
