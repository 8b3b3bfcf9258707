// The command runner as a session feature: "exec.run" and "input.secret" in,
// "exec.result" and the "exec.caps" announcement out.
#pragma once

#include <memory>

#include "exec/exec_host.hpp"
#include "exec/exec_runner.hpp"
#include "feature/feature.hpp"

namespace pontis::exec {

// The runner is made when the session registers its events (it needs the
// session id); host's question is bound to the feature's life, so a question
// still open when the session ends is taken off the screen.
std::shared_ptr<feature::SessionFeature> execFeature(ExecHost host, RunnerOptions opts = {});

// The runner of a feature made by execFeature once the session has registered
// its events (the browser feature shares its consent, lock, key and secrets);
// null before that or for any other feature.
ExecRunner* execFeatureRunner(const feature::SessionFeature& f);

}  // namespace pontis::exec
