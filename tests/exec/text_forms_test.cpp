// The log form of commands and the cleaning of PowerShell progress output.
#include <gtest/gtest.h>

#include "exec/clixml.hpp"
#include "exec/log_form.hpp"

namespace pontis::exec {
namespace {

TEST(ExecLogCommand, MasksCredentialsInEveryCommonForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"echo    a \t  b", "echo a b"},
      {"mysql --password=hunter2 db", "mysql --password=[redacted] db"},
      {"export API_KEY=abc123", "export API_KEY=[redacted]"},
      {"git clone https://bob:pw1@host/x.git", "git clone https://[redacted]@host/x.git"},
      {"curl -H 'Authorization: Bearer abc.def' x", "curl -H 'Authorization=[redacted] [redacted]' x"},
      {"sshpass -p hunter2 ssh host", "sshpass=[redacted] [redacted] ssh host"},
      {"app --password hunter2 --verbose", "app --password=[redacted] --verbose"},
      {"app --password -x hunter2 y", "app --password=[redacted] [redacted] y"},
      {"curl -u alice:s3cret https://x", "curl -u alice:[redacted] https://x"},
      {"curl --user=alice:s3cret https://x", "curl --user=alice:[redacted] https://x"},
      {"smbclient -U alice%s3cret //srv/share", "smbclient -U alice%[redacted] //srv/share"},
      {"mysql -ps3cret db", "mysql -p[redacted] db"},
      {"ssh -p 22 host", "ssh -p 22 host"},
      {"echo QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0NTY3ODk=", "echo [redacted]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(execLogCommand(in), want) << in;
}

TEST(ExecLogCommand, CutsAt160CharactersWithTheCount) {
  std::string cmd = "echo";
  while (cmd.size() < 200) cmd += " abc";
  ASSERT_EQ(cmd.size(), 200u);
  const std::string got = execLogCommand(cmd);
  EXPECT_EQ(got, cmd.substr(0, 160) + "…(+40 chars)");
  // Characters, not bytes: a multi-byte character is never split.
  const std::string wide = "echo " + std::string(20, 'a') + " " + [] {
    std::string s;
    for (int i = 0; i < 170; ++i) s += "é";
    return s;
  }();
  const std::string cutWide = execLogCommand(wide);
  EXPECT_TRUE(cutWide.ends_with("…(+36 chars)")) << cutWide;
}

const char* kProgress =
    "#< CLIXML\r\n<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">"
    "<Obj S=\"progress\" RefId=\"0\"><TN RefId=\"0\"><T>System.Management.Automation.PSCustomObject</T></TN>"
    "<MS><I64 N=\"SourceId\">1</I64></MS></Obj><Obj S=\"progress\" RefId=\"1\"><TNRef RefId=\"0\" /></Obj></Objs>";

TEST(StripProgressCLIXML, DropsProgressAndDecodesStrings) {
  EXPECT_EQ(stripProgressCLIXML(kProgress), "");
  EXPECT_EQ(stripProgressCLIXML(std::string("before\n") + kProgress + "\r\n\r\nafter"), "before\nafter");
  EXPECT_EQ(stripProgressCLIXML("#< CLIXML\r\n<Objs><S S=\"Warning\">disk_x000A_low &amp; slow</S></Objs>"),
            "WARNING: disk\nlow & slow\r\n");
  EXPECT_EQ(stripProgressCLIXML("#< CLIXML\n<Objs><S S=\"Error\">oops_x000D__x000A_</S></Objs>"), "oops\r\n");
  // Entities in one pass; a surrogate code becomes U+FFFD; a bad escape stays.
  EXPECT_EQ(stripProgressCLIXML("#< CLIXML<Objs><S S=\"Error\">&amp;lt;_xD800__xZZ00_</S></Objs>"),
            "&lt;\xEF\xBF\xBD_xZZ00_\r\n");
  // A block of another kind without strings is kept as it was.
  const std::string other = "#< CLIXML<Objs><Obj S=\"information\"></Obj></Objs>";
  EXPECT_EQ(stripProgressCLIXML(other), other);
  // Unterminated: left alone.
  EXPECT_EQ(stripProgressCLIXML("x #< CLIXML <Obj S=\"progress\""), "x #< CLIXML <Obj S=\"progress\"");
  // A progress block that also carries a string is not progress-only.
  EXPECT_EQ(stripProgressCLIXML("#< CLIXML<Objs><Obj S=\"progress\"></Obj><S S=\"x\">t</S></Objs>"), "t\r\n");
}

}  // namespace
}  // namespace pontis::exec
