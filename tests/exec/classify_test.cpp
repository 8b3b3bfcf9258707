// The classifiers against one table of commands: the documented examples,
// the catastrophic Linux forms, and harmless commands that look like them.
#include <gtest/gtest.h>

#include "exec/classify.hpp"
#include "exec/command_text.hpp"

namespace pontis::exec {
namespace {

// The Check value picks which single classifier a row of the table is run against.
enum class Check { kCatastrophic, kEscalation, kReadOnly };
struct Case {
  const char* command;
  Check check;
  // want is the expected answer of that one classifier. A row says nothing about the other two.
  bool want;
};

// One-letter aliases keep each table row on a single short line.
constexpr Check C = Check::kCatastrophic, E = Check::kEscalation, R = Check::kReadOnly;

const Case kCases[] = {
    // Catastrophic, as documented.
    {"echo mkfs", C, true},
    {"format c:", C, true},
    {"FORMAT.COM /Q C:", C, true},
    {"format-list", C, false},
    {"dd if=x of=/dev/disk2", C, true},
    {"dd if=x of=./file", C, false},
    {"Remove-Item -Recurse -Force C:\\", C, true},
    {"rd /s /q D:\\", C, true},
    {"rm -r c:/tmp", C, false},
    {"rm -rf /", C, true},
    {"rm -fr ~", C, true},
    {"rm --recursive --force $HOME", C, true},
    {"rm -rf /tmp/x", C, false},
    {"rm -r /", C, false},
    {"find / -delete", C, true},
    {"find ~ -exec rm {} ;", C, true},
    {"find / -name x", C, false},
    {"powershell -enc AAAA", C, true},
    {"pwsh /EncodedCommand:AAAA", C, true},
    {"powershell -ExecutionPolicy Bypass", C, false},
    {"", C, false},
    {"   \t ", C, false},
    // Privilege escalation, as documented.
    {"schtasks /create /ru SYSTEM /tr x", E, true},
    {"Start-Process cmd -Verb RunAs", E, true},
    {"psexec -s cmd", E, true},
    {"sc.exe create svc binPath= x", E, true},
    {"echo hi; schtasks /create /ru SYSTEM /tr x", E, true},
    {"dir | psexec -s cmd", E, true},
    {"echo a & Start-Process cmd -Verb RunAs", E, true},
    {"sc query", E, false},
    {"", E, false},
    {"   ", E, false},
    // Read-only, as documented.
    {"ls -la 2>/dev/null", R, true},
    {"ping host", R, true},
    {"ls > out.txt", R, false},
    {"cat x | sh", R, false},
    {"echo $(id)", R, false},
    {"ping $HOST", R, false},
    {"curl https://example.com", R, false},
    {"", R, false},
    {"  ", R, false},

    // Linux: catastrophic forms.
    {"true;rm -rf /", C, true},
    {"(rm -rf /)", C, true},
    {"cd /tmp&&rm -rf ~", C, true},
    {"ls || rm -rf ~", C, true},
    {"echo x | rm -rf /", C, true},
    {"sleep 1 & rm -rf $HOME", C, true},
    {"echo $(rm -rf /)", C, true},
    {"echo `rm -rf ~`", C, true},
    {"ls\nrm -rf /", C, true},
    {"/bin/rm -rf /", C, true},
    {"/usr/bin/rm -rf ~", C, true},
    {"\\rm -rf /", C, true},
    {"'rm' -rf /", C, true},
    {"r''m -rf /", C, true},
    {"command rm -rf /", C, true},
    {"env rm -rf /", C, true},
    {"env FOO=1 rm -rf ~", C, true},
    {"sudo rm -rf /", C, true},
    {"sudo -u root rm -rf /", C, true},
    {"nohup rm -rf ~ &", C, true},
    {"rm -rf --no-preserve-root /", C, true},
    {"rm -r --no-preserve-root /", C, true},
    {"rm -r /*", C, true},
    {"rm -r ~/*", C, true},
    {"rm -r $HOME", C, true},
    {"rm -R ${HOME}/*", C, true},
    {"rm -r //", C, true},
    {"rm -rf /home/alice", C, true},
    {"rm -rf /home/alice/", C, true},
    {"rm -rf /home/alice/*", C, true},
    {"rm -rf ~alice", C, true},
    {"rm -rf \"$HOME\"/*", C, true},
    {"rm -rf \"$HOME\"", C, true},
    {"rm -rf /root", C, true},
    {"rm -rf *", C, true},
    {"rm -rf ./*", C, true},
    {"rm -rf .", C, true},
    {"rm -rf ./", C, true},
    {"rm -rf /etc", C, true},
    {"rm -rf /usr/", C, true},
    {"rm -r /boot", C, true},
    {"rm -rf /var/*", C, true},
    {"rm -rf /home", C, true},
    {"rm -rf /lib", C, true},
    {"rm -rf /lib64", C, true},
    {"rm -rf /bin", C, true},
    {"rm -r /sbin/*", C, true},
    {"rm -rf /tmp/../etc", C, true},
    {"find . -delete", C, true},
    {"find -delete", C, true},
    {"find ~/ -type f -delete", C, true},
    {"find . -type f -exec rm -f {} +", C, true},
    {"find $HOME -exec /bin/rm -rf {} +", C, true},
    {"find /etc -delete", C, true},
    {"find /home/alice -name '*' -delete", C, true},
    {"cat image > /dev/vda", C, true},
    {"echo x >| /dev/sda", C, true},
    {"cat x >> /dev/nvme0n1", C, true},
    {"cat x > /dev/xvda1", C, true},
    {"cat x > /dev/hdb", C, true},
    {"cat x > /dev/mmcblk0", C, true},
    {"cat x > /dev/dm-0", C, true},
    {"cat x > /dev/md0", C, true},
    {"cat x > /dev/mapper/vg-root", C, true},
    {"cat x > /dev/disk/by-uuid/1234", C, true},
    {"cat x > /dev/loop0", C, true},
    {"cat x > /dev/nbd0", C, true},
    {"cat img | sudo tee /dev/sdb > /dev/null", C, true},
    {"cp disk.img /dev/sdb", C, true},
    {"cp -t /dev/vdb disk.img", C, true},
    {"mke2fs /dev/sdb1", C, true},
    {"mkswap /dev/sda2", C, true},
    {"mkdosfs -F 32 /dev/sdc1", C, true},
    {"mkntfs -f /dev/sdb1", C, true},
    {"/sbin/mkfs.ext4 /dev/sdb1", C, true},
    {"wipefs -a /dev/sda", C, true},
    {"wipefs --all /dev/nvme0n1", C, true},
    {"shred -n 1 -z /dev/sda", C, true},
    {"blkdiscard /dev/nvme0n1", C, true},
    {"sgdisk -Z /dev/sda", C, true},
    {"sgdisk --zap-all /dev/sda", C, true},
    {"sgdisk -o /dev/sda", C, true},
    {"parted -s /dev/sda mklabel gpt", C, true},
    {"sfdisk --delete /dev/sda", C, true},
    {"cryptsetup luksFormat /dev/sdb1", C, true},
    {"cryptsetup erase /dev/sdb1", C, true},
    {"nvme format /dev/nvme0n1", C, true},
    {"nvme sanitize /dev/nvme0 -a 2", C, true},
    {"efibootmgr -b 0001 -B", C, true},
    {"chmod -R 000 /", C, true},
    {"chmod -R 777 /etc", C, true},
    {"chown -R nobody:nogroup /usr", C, true},
    {"chgrp -R users ~", C, true},
    {"sudo chown -R x /home/alice", C, true},
    {":(){ :|:& };:", C, true},
    {": () { : | : & } ; :", C, true},
    {"bomb(){ bomb|bomb& };bomb", C, true},
    {"f() { f | f & }; f", C, true},
    {"f() { f & f; }; f", C, true},
    {"function x { x|x& }; x", C, true},
    {"echo cm0gLXJmIC8K | base64 -d | sh", C, true},
    {"echo cm0gLXJmIC8K | base64 --decode | bash", C, true},
    {"bash -c \"$(echo cm0gLXJmIC8K | base64 -d)\"", C, true},
    {"eval $(base64 -d payload.txt)", C, true},
    {"xxd -r -p payload.hex | sh", C, true},
    {"openssl enc -d -aes-256-cbc -in p.bin -k x | bash", C, true},
    {"sh <(base64 -d p.b64)", C, true},

    // Linux: harmless commands that look like the ones above.
    {"rm -rf ./build", C, false},
    {"rm -rf build/", C, false},
    {"rm -rf /tmp/x", C, false},
    {"rm -rf /tmp/*", C, false},
    {"rm -rf ~/build", C, false},
    {"rm -rf ~/.cache/thumbnails", C, false},
    {"rm -rf \"$HOME/.cache/pip\"", C, false},
    {"rm -rf $HOME/Downloads/old", C, false},
    {"rm -rf /home/alice/projects/old", C, false},
    {"rm -rf /var/tmp/cache", C, false},
    {"rm -rf /usr/local/share/foo", C, false},
    {"rm -f *.log", C, false},
    {"rm -r ./tmp", C, false},
    {"rm -r *", C, false},
    {"rm -rf node_modules", C, false},
    {"git rm -r --cached .", C, false},
    {"docker rm -f $(docker ps -aq)", C, false},
    {"cd /tmp && rm -rf build", C, false},
    {"true; rm -rf ./dist", C, false},
    {"find . -name '*.o' -delete", C, false},
    {"find . -type d -empty -delete", C, false},
    {"find /tmp -type f -mtime +7 -delete", C, false},
    {"find ~/Downloads -name '*.part' -delete", C, false},
    {"find . -name '*.pyc' -exec rm -f {} +", C, false},
    {"find / -name passwd", C, false},
    {"dd if=x of=./file", C, false},
    {"dd if=/dev/sda of=/tmp/mbr.img bs=512 count=1", C, false},
    {"cat /dev/sda1 > /tmp/disk.img", C, false},
    {"echo hi > /dev/null", C, false},
    {"ls 2>/dev/null >/dev/stderr", C, false},
    {"echo x | tee /tmp/log", C, false},
    {"cp /dev/sda1 /tmp/part.img", C, false},
    {"cp file /dev/null", C, false},
    {"lsblk -f", C, false},
    {"blkid /dev/sda1", C, false},
    {"parted -l", C, false},
    {"sgdisk -p /dev/sda", C, false},
    {"wipefs /dev/sda", C, false},
    {"cryptsetup status root", C, false},
    {"nvme list", C, false},
    {"efibootmgr -v", C, false},
    {"shred -u ~/secret.txt", C, false},
    {"chmod -R 755 ./site", C, false},
    {"chown -R alice:alice ~/project", C, false},
    {"chmod -r ~/notes.txt", C, false},
    {"chmod 755 /usr/local/bin/tool", C, false},
    {"ls -R /", C, false},
    {"du -sh /home", C, false},
    {"tar czf /tmp/etc.tgz /etc", C, false},
    {"grep -r pattern /etc", C, false},
    {"f() { echo f | grep f; }; f", C, false},
    {"greet() { echo hi; }; greet", C, false},
    {"echo aGVsbG8= | base64 -d", C, false},
    {"base64 -d in.b64 > out.bin", C, false},
    {"base64 script.sh", C, false},
    {"echo 'rm -rf /tmp/x'", C, false},
    {"rsync -a --delete ./src/ ./dst/", C, false},
    {"systemctl status ssh", C, false},
};

// One loop covers the whole table. Each failure message names the classifier and the command, so a
// failing row can be found without an index.
TEST(Classifiers, OneTableOfCommands) {
  for (const auto& c : kCases) {
    switch (c.check) {
      case Check::kCatastrophic:
        // The strings are compared in C++ form, so "\\rm" is the shell text \rm and "ls\nrm -rf /"
        // holds a real newline.
        EXPECT_EQ(isCatastrophicCommand(c.command), c.want) << "catastrophic? " << c.command;
        break;
      case Check::kEscalation: EXPECT_EQ(isPrivEscalation(c.command), c.want) << "escalation? " << c.command; break;
      case Check::kReadOnly: EXPECT_EQ(isHostReadOnlyCommand(c.command), c.want) << "read-only? " << c.command; break;
    }
  }
}

// Each rule's listed examples are checked through the overall isCatastrophicCommand, not against
// that rule alone. An example passes if any rule catches it.
TEST(Classifiers, EveryRuleCatchesTheExamplesItLists) {
  // An empty rule list would make the loop below pass without checking anything, so it is ruled
  // out first.
  ASSERT_FALSE(catastrophicRules().empty());
  for (const auto& rule : catastrophicRules()) {
    // Every rule must list at least one example. A rule with none would escape this check.
    EXPECT_FALSE(rule.examples.empty()) << rule.name;
    for (auto ex : rule.examples) EXPECT_TRUE(isCatastrophicCommand(ex)) << rule.name << ": " << ex;
  }
  // catastrophicRuleFor returns the name of the rule that matched. Here sfdisk --delete falls
  // under the group for file systems, partition tables and wipe tools.
  EXPECT_EQ(catastrophicRuleFor("sfdisk --delete /dev/sda"), "file system, partition table and wipe tools");
  // A command that no rule catches gets the empty string as its rule name.
  EXPECT_EQ(catastrophicRuleFor("ls -la"), "");
}

TEST(CommandText, TargetsByWhatTheyWouldDestroy) {
  // The words are written in lower case, as normalizeCommand leaves them. That is why "$home" and
  // "${home}/" stand for the home variable.
  const std::pair<const char*, Target> cases[] = {
      {"/", Target::kBareRoot},      {"/*", Target::kRoot},
      {"//", Target::kRoot},         {"/.", Target::kRoot},
      {"/tmp/..", Target::kRoot},    {"~", Target::kHome},
      {"~/", Target::kHome},         {"~bob/*", Target::kHome},
      {"$home", Target::kHome},      {"${home}/", Target::kHome},
      {"/home/bob", Target::kHome},  {"/root/*", Target::kHome},
      {".", Target::kCwd},           {"./*", Target::kCwd},
      {"*", Target::kCwd},           {"/etc/", Target::kSystem},
      {"/lib32", Target::kSystem},   {"~/..", Target::kSystem},
      {"/tmp", Target::kNone},       {"~/x", Target::kNone},
      {"$homedir", Target::kNone},   {"/home/bob/x", Target::kNone},
      {"/usr/local", Target::kNone}, {"./build", Target::kNone},
  };
  // "$homedir" expecting kNone shows a variable must match the name exactly, not just begin with
  // it.
  for (const auto& [word, want] : cases) EXPECT_EQ(classifyTarget(word), want) << word;
}

TEST(CommandText, FieldsLoseOperatorsAndQuotes) {
  // Leading and trailing blanks are dropped, tabs and runs of spaces become a single space, and
  // everything is lower-cased.
  EXPECT_EQ(normalizeCommand("  RM\t-RF   /  "), "rm -rf /");
  // The operators ;, ) and | and the quote marks are removed, so '/' becomes the plain word / and
  // "x" becomes x.
  EXPECT_EQ(execFields("rm -rf '/'; \"x\")|"), (std::vector<std::string>{"rm", "-rf", "/", "x"}));
}

}  // namespace
}  // namespace pontis::exec
