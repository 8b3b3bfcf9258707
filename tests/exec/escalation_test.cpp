// Privilege escalation on Linux: every way in, wherever it sits in a line, and
// commands that only mention the programs.
#include <gtest/gtest.h>

#include "exec/classify.hpp"
#include "exec/escalation.hpp"

namespace pontis::exec {
namespace {

// One row of the table: a command line as the shell would get it, and whether isPrivEscalation
// must flag it.
struct Case {
  const char* command;
  // True where the line can run something as another account or change the sudoers or polkit
  // rules. False where it only names, queries or reads them.
  bool escalates;
};

// LinuxFormsAndLookAlikes checks the rows one by one, so row order does not matter and a new form
// is just another row. The true rows cover direct calls, paths and quoting, positions after
// operators or in substitutions, wrappers and writes to rule files. The false rows hold
// lookalikes: version or help flags, reads, and names that only contain the words.
const Case kCases[] = {
    // The programs themselves.
    {"sudo apt-get remove -y firefox", true},
    {"sudo -i", true},
    {"sudo -s", true},
    {"sudo -u postgres psql", true},
    {"sudo -v", true},  // refreshes the cached password for what follows
    {"sudo -l", true},
    {"sudo", true},
    {"sudoedit /etc/hosts", true},
    {"su -c 'apt-get remove x'", true},
    {"su -", true},
    {"su root", true},
    {"su", true},
    {"pkexec apt-get remove x", true},
    {"pkexec", true},
    {"doas rm /etc/motd", true},
    {"run0 systemctl restart cups", true},
    {"systemd-run --wait id", true},
    {"systemd-run -p User=root --pty bash", true},
    {"systemd-run --scope -- id", true},
    {"setpriv --reuid=0 --regid=0 --init-groups bash", true},
    {"setpriv --reuid 0 id", true},
    {"setpriv --inh-caps=+sys_admin --ambient-caps=+sys_admin bash", true},
    {"capsh --user=root --", true},
    {"capsh --caps=cap_sys_admin+eip -- -c id", true},
    {"chroot /mnt/sysimage /bin/bash", true},
    {"visudo", true},
    {"visudo -f /etc/sudoers.d/x", true},
    // Behind a path, quoted or escaped.
    {"/usr/bin/sudo apt-get remove x", true},
    {"/bin/su -", true},
    {"/usr/bin/pkexec id", true},
    {"\\sudo id", true},
    {"'sudo' id", true},
    {"s\"u\"do id", true},
    // After operators, inside substitutions, on another line.
    {"cd /tmp; sudo rm -rf x", true},
    {"true && sudo id", true},
    {"false || su -c id", true},
    {"echo secret | sudo -S id", true},
    {"sleep 1 & doas id", true},
    {"echo $(sudo cat /etc/shadow)", true},
    {"echo `pkexec id`", true},
    {"x=$( run0 id )", true},
    {"ls\nsudo id", true},
    {"(sudo id)", true},
    {"{ sudo id; }", true},
    {"if sudo -n true; then echo ok; fi", true},
    // Behind wrappers.
    {"env sudo id", true},
    {"env -i PATH=/usr/bin sudo id", true},
    {"LANG=C sudo id", true},
    {"nohup sudo id &", true},
    {"nice -n 10 sudo id", true},
    {"timeout 10 sudo id", true},
    {"timeout -s KILL 5 pkexec id", true},
    {"command sudo id", true},
    {"exec sudo -i", true},
    {"time sudo id", true},
    {"stdbuf -oL sudo journalctl", true},
    {"echo id | xargs sudo", true},
    {"find /tmp -name x -exec sudo rm {} ;", true},
    {"sh -c 'sudo id'", true},
    {"bash -lc \"pkexec id\"", true},
    {"busybox su", true},
    {"eval \"sudo id\"", true},
    // Writes to the files that decide who may.
    {"echo 'alice ALL=(ALL) NOPASSWD: ALL' > /etc/sudoers.d/alice", true},
    {"echo x >> /etc/sudoers", true},
    {"echo x>/etc//sudoers.d/y", true},
    {"cat rule &> /etc/polkit-1/rules.d/49-x.rules", true},
    {"echo x | tee -a /etc/sudoers", true},
    {"tee /etc/polkit-1/rules.d/00-allow.rules < rule.js", true},
    {"cp rule.js /etc/polkit-1/rules.d/", true},
    {"install -m 0440 alice /etc/sudoers.d/alice", true},
    {"mv /tmp/x /etc/sudoers.d/x", true},
    {"ln -s /tmp/x /etc/sudoers.d/x", true},
    {"cp -t /etc/sudoers.d alice", true},
    {"dd if=x of=/etc/sudoers", true},
    {"sed -i 's/^#%wheel/%wheel/' /etc/sudoers", true},
    {"perl -pi -e 's/x/y/' /etc/./sudoers", true},
    {"chmod 666 /etc/sudoers", true},
    {"rm /etc/polkit-1/rules.d/50-default.rules", true},
    {"nano /etc/sudoers.d/x", true},
    {"cp rule.js /usr/share/polkit-1/rules.d/", true},

    // Mentions that run nothing as anyone else.
    {"echo sudo", false},
    {"man su", false},
    {"grep sudo /var/log/auth.log", false},
    {"which sudo pkexec doas", false},
    {"command -v sudo", false},
    {"type su", false},
    {"dpkg -L sudo", false},
    {"apt-cache policy sudo", false},
    {"journalctl -u polkit", false},
    {"systemctl status polkit", false},
    {"ls -l /usr/bin/sudo", false},
    {"echo $(which sudo)", false},
    {"sudo --version", false},  // prints the version; nothing runs as root
    {"sudo -V", false},
    {"sudo -k", false},
    {"su --help", false},
    {"pkexec --version", false},
    {"run0 --help", false},
    {"systemd-run --user --wait id", false},
    {"systemd-run --version", false},
    {"setpriv --no-new-privs id", false},
    {"setpriv --dump", false},
    {"capsh --print", false},
    {"chroot --version", false},
    {"visudo -c", false},
    {"cat /etc/sudoers", false},
    {"ls /etc/sudoers.d /etc/polkit-1/rules.d", false},
    {"grep -r wheel /etc/polkit-1", false},
    {"cp /etc/sudoers /tmp/sudoers.bak", false},
    {"diff /etc/sudoers /tmp/x > /tmp/diff.txt", false},
    {"sed -n 1p /etc/sudoers", false},
    {"sudoku --new", false},
    {"./pseudo-su.sh", false},
    {"bash script-with-sudo.sh", false},
    {"git commit -m 'drop sudo'", false},
    {"ls -la ~/su", false},
    {"echo 'try: sudo id' > /tmp/hint.txt", false},
    // Quotes do not hide an operator: erring towards asking.
    {"echo 'a; sudo id'", true},
};

// Each row is its own expectation, so one failing row does not stop the other rows from being
// checked.
TEST(Escalation, LinuxFormsAndLookAlikes) {
  for (const auto& c : kCases) {
    // On a mismatch the message shows the command and the label unixEscalationFor gives it. The
    // label is empty when nothing was found, so a wrong verdict also shows what matched.
    EXPECT_EQ(isPrivEscalation(c.command), c.escalates) << c.command << " (" << unixEscalationFor(c.command) << ")";
  }
}

// Deep nesting is followed all the way, and a long line of it stays quick.
TEST(Escalation, NestingIsFollowedToAnyDepth) {
  // Puts fifty nested "sh -c " prefixes in front of the real command, so the escalation is found
  // only if every layer is unwrapped.
  std::string nested;
  for (int i = 0; i < 50; ++i) nested += "sh -c ";
  EXPECT_TRUE(isPrivEscalation(nested + "sudo id"));
  std::string finds;
  // Twenty thousand "find . -exec " prefixes give a line of about 260,000 characters. Ending in
  // echo it must not be flagged, so depth alone is never a reason to flag.
  for (int i = 0; i < 20000; ++i) finds += "find . -exec ";
  EXPECT_FALSE(isPrivEscalation(finds + "echo"));
  // The same chain ending in sudo must still be flagged, so no depth cap may cut the search short.
  EXPECT_TRUE(isPrivEscalation(finds + "sudo id"));
}

// unixEscalationFor returns a short label for what it matched, not a verdict. These lines pin the
// label text for a program, for systemd-run in the system manager and for a rule-file write.
TEST(Escalation, NamesWhatItFound) {
  // The label is the bare program name, even when the call uses an absolute path and comes after
  // another command.
  EXPECT_EQ(unixEscalationFor("ls && /usr/bin/sudo id"), "sudo");
  EXPECT_EQ(unixEscalationFor("systemd-run id"), "systemd-run in the system manager");
  EXPECT_EQ(unixEscalationFor("echo x | tee /etc/sudoers.d/x"), "a write to sudoers or polkit rules");
  // A line with no escalation gives an empty string, which means nothing was found.
  EXPECT_EQ(unixEscalationFor("echo sudo"), "");
}

}  // namespace
}  // namespace pontis::exec
