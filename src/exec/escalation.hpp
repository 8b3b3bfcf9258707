// The Unix ways of becoming another user or root (sudo, su, pkexec, doas,
// run0, system-scope systemd-run, setpriv/capsh gaining rights, chroot) and
// writes to the files that decide who may (sudoers, polkit rules), found in
// every simple command of a line: after ; && | and inside $( ) or backticks,
// behind wrappers (env, nohup, xargs, sh -c, find -exec) and by any path.
#pragma once

#include <string_view>

namespace pontis::exec {

// What the command does to gain rights, in words; empty when nothing.
std::string_view unixEscalationFor(std::string_view command);

}  // namespace pontis::exec
