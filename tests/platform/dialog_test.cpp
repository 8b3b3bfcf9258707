/*
 * Checks the yes/no question put to the user. dialogCommands turns a system name, a title and a
 * text into one or more command lines, and askYesNoWith runs them. For "darwin" it gives one
 * osascript command, for "linux" zenity and then kdialog, and for other names nothing.
 * askYesNoWith asks only the first program it can start and takes exit status 0 as yes. AskTest
 * writes shell scripts into a temporary directory and passes their paths as the programs.
 */
#include "platform/dialog.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include <fstream>

namespace pontis::platform {
namespace {

TEST(DialogCommandsTest, DarwinScriptQuotesTheTexts) {
  // The text is "hi" in quotes followed by a backslash, so both kinds of character must come out
  // escaped inside the AppleScript string.
  const std::string msg = "\"hi\"\\";
  auto cmds = dialogCommands("darwin", "AI Support \u2014 allow commands?", msg);
  ASSERT_EQ(cmds.size(), 1u);
  ASSERT_EQ(cmds[0].size(), 3u);
  EXPECT_EQ(cmds[0][0], "osascript");
  EXPECT_EQ(cmds[0][1], "-e");
  // After 100 seconds the script gives up. Both giving up and any answer other than Allow raise
  // error -128, AppleScript's user-cancel error, so only Allow succeeds.
  EXPECT_EQ(cmds[0][2],
            "display dialog \"\\\"hi\\\"\\\\\" with title \"AI Support \u2014 allow commands?\" buttons "
            "{\"Don't Allow\", \"Allow\"} default button \"Don't Allow\" cancel button \"Don't Allow\" with icon "
            "caution giving up after 100\n"
            "if gave up of result then error number -128\n"
            "if button returned of result is not \"Allow\" then error number -128");
}

TEST(DialogCommandsTest, LinuxListsZenityWithoutMarkupThenKdialog) {
  auto cmds = dialogCommands("linux", "T <b>", "Allow <i>Bob & co</i>?");
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0],
            (CommandLine{"zenity", "--question", "--no-markup", "--title=T <b>", "--text=Allow <i>Bob & co</i>?",
                         "--ok-label=Allow", "--cancel-label=Don't Allow", "--default-cancel", "--timeout=100"}));
  // kdialog renders HTML: the text is escaped into a rich-text document, so
  // it shows exactly what was written.
  EXPECT_EQ(cmds[1], (CommandLine{"kdialog", "--title", "T <b>", "--warningyesno",
                                  "<qt>Allow &lt;i&gt;Bob &amp; co&lt;/i&gt;?</qt>"}));
  // Unknown names, and "Linux" with a capital letter, give no commands at all.
  EXPECT_TRUE(dialogCommands("windows", "t", "m").empty());
  EXPECT_TRUE(dialogCommands("Linux", "t", "m").empty());
}

// A caller with its own longer wait (the command question) must not get a no
// from the dialog giving up first.
TEST(DialogCommandsTest, AQuestionUntilCancelledHasNoLimitOfItsOwn) {
  for (const std::string system : {"linux", "darwin"}) {
    for (const auto& cmd : dialogCommands(system, "T", "M", DialogWait::kUntilCancelled)) {
      for (const auto& arg : cmd) {
        EXPECT_EQ(arg.find("--timeout"), std::string::npos) << system;
        EXPECT_EQ(arg.find("giving up"), std::string::npos) << system;
      }
    }
    const auto limited = dialogCommands(system, "T", "M");
    bool hasLimit = false;
    for (const auto& arg : limited.at(0)) {
      hasLimit |= arg == "--timeout=100" || arg.find("giving up after 100") != std::string::npos;
    }
    EXPECT_TRUE(hasLimit) << system << ": the connect question still gives up";
  }
  // Waiting until cancelled gives a count of 0; the question that gives up gets 110, above the
  // dialog's own 100.
  EXPECT_EQ(dialogProcessLimit(DialogWait::kUntilCancelled).count(), 0);
  EXPECT_EQ(dialogProcessLimit(DialogWait::kGivesUp).count(), 110);
}

// A supporter's name that tries to hide what follows it in the question.
TEST(DialogCommandsTest, MarkupInANameCannotHideTheRestOfTheQuestion) {
  // kdialog escapes <, > and & but leaves quotes alone, and turns a newline into <br>. It escapes
  // & first, so a written entity such as &lt; shows as typed instead of being read as markup.
  const struct {
    std::string message, kdialogText;
  } cases[] = {
      {"Eve <span style=\"display:none\">x</span> (unverified name) wants to connect",
       "<qt>Eve &lt;span style=\"display:none\"&gt;x&lt;/span&gt; (unverified name) wants to connect</qt>"},
      {"Eve <!-- (unverified name) --> wants", "<qt>Eve &lt;!-- (unverified name) --&gt; wants</qt>"},
      {"Eve &lt;b&gt; (unverified name)", "<qt>Eve &amp;lt;b&amp;gt; (unverified name)</qt>"},
      {"two\nlines", "<qt>two<br>lines</qt>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto cmds = dialogCommands("linux", "T", c.message);
    ASSERT_EQ(cmds.size(), 2u);
    // zenity's arguments sit at fixed places: --no-markup is third and the text is fifth.
    // kdialog's text is also its fifth argument.
    EXPECT_EQ(cmds[0][2], "--no-markup") << "zenity shows the text as it is";
    EXPECT_EQ(cmds[0][4], "--text=" + c.message);
    EXPECT_EQ(cmds[1][4], c.kdialogText);
  }
}

TEST(DialogCommandsTest, AppleScriptQuoteDoublesBackslashesFirst) {
  EXPECT_EQ(appleScriptQuote(""), "\"\"");
  // The input a\"b becomes a\\\"b. The backslash is doubled before the quote gets its own
  // backslash; in the other order, that added backslash would be doubled as well.
  EXPECT_EQ(appleScriptQuote("a\\\"b"), "\"a\\\\\\\"b\"");
}

// Dialog programs stood in for by scripts in a temporary directory.
class AskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/pontis-dialog-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // askYesNoWith runs the path itself, so the script needs its execute bits.
    chmod(path.c_str(), 0755);
    return path;
  }
  std::string dir_;
};

TEST_F(AskTest, OnlyTheFirstInstalledProgramIsAskedAndOnlyStatusZeroIsYes) {
  const std::string yes = script("yes-dialog", "exit 0");
  const std::string no = script("no-dialog", "exit 1");
  const std::string crash = script("crash-dialog", "kill -SEGV $$");
  const std::string marker = dir_ + "/ran";
  const std::string second = script("second", "touch " + marker + "; exit 0");
  EXPECT_TRUE(askYesNoWith({{dir_ + "/missing"}, {yes}}));
  // A no ends the search. The second script would create the marker, and the marker check below
  // shows that it never ran.
  EXPECT_FALSE(askYesNoWith({{no}, {second}}));
  // A dialog killed by a signal also counts as no, not as a reason to try the next program.
  EXPECT_FALSE(askYesNoWith({{crash}, {second}}));
  EXPECT_FALSE(askYesNoWith({{dir_ + "/missing"}}));
  EXPECT_FALSE(askYesNoWith({}));
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  // Arguments arrive as given, one each.
  const std::string args = script("args", "[ \"$1\" = \"--cancel-label=Don't Allow\" ] && [ $# -eq 1 ]");
  // The script succeeds only if $1 is the whole label, space and apostrophe included, and is the
  // single argument.
  EXPECT_TRUE(askYesNoWith({{args, "--cancel-label=Don't Allow"}}));
}

TEST_F(AskTest, AnEndedContextTakesTheQuestionOffTheScreenAtOnce) {
  // A dialog nobody answers: it would stay up for its whole time limit.
  const std::string waits = script("waiting-dialog", "exec sleep 60");
  auto [ctx, cancel] = core::withCancel(core::Context());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c();
  });
  const auto start = std::chrono::steady_clock::now();
  // exec makes sleep the dialog process itself, so ending the question has only that process to
  // stop. The 10-second bound is far below its 60.
  EXPECT_FALSE(askYesNoWith(ctx, {{waits}})) << "an unanswered question is a no";
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_LT(took, std::chrono::seconds(10)) << "the dialog outlived its request";
}

}  // namespace
}  // namespace pontis::platform
