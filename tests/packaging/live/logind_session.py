#!/usr/bin/python3
# Opens a logind session for an account the way pam_systemd does (CreateSession
# over D-Bus), then runs a program in it as that account. The session lasts as
# long as the program: it inherits the session's FIFO.
#   logind_session.py USER TYPE SEAT VTNR DISPLAY -- PROGRAM [ARG...]
import os
import pwd
import sys

import dbus


def main():
    if len(sys.argv) < 8 or sys.argv[6] != "--":
        sys.exit("usage: logind_session.py USER TYPE SEAT VTNR DISPLAY -- PROGRAM [ARG...]")
    user, kind, seat, vtnr, display = sys.argv[1:6]
    argv = sys.argv[7:]
    pw = pwd.getpwnam(user)
    bus = dbus.SystemBus()
    manager = dbus.Interface(bus.get_object("org.freedesktop.login1", "/org/freedesktop/login1"),
                             "org.freedesktop.login1.Manager")
    reply = manager.CreateSession(
        dbus.UInt32(pw.pw_uid), dbus.UInt32(os.getpid()), "pontis-live", kind, "user", "pontis-live", seat,
        dbus.UInt32(int(vtnr)), "", display, False, "", "", dbus.Array([], signature="(sv)"))
    session_id, runtime = str(reply[0]), str(reply[2])
    fifo = reply[3].take()
    os.set_inheritable(fifo, True)
    # Tests wait for this line before they look for the session.
    print(f"session {session_id}", flush=True)
    env = {
        "HOME": pw.pw_dir, "USER": user, "LOGNAME": user, "SHELL": pw.pw_shell,
        "PATH": "/usr/local/bin:/usr/bin:/bin", "XDG_SESSION_ID": session_id, "XDG_RUNTIME_DIR": runtime,
        "XDG_SESSION_TYPE": kind, "DISPLAY": display, "XAUTHORITY": os.path.join(pw.pw_dir, ".Xauthority"),
    }
    os.initgroups(user, pw.pw_gid)
    os.setgid(pw.pw_gid)
    os.setuid(pw.pw_uid)
    os.chdir(pw.pw_dir)
    os.execvpe(argv[0], argv, env)


main()
