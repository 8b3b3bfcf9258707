// Environment names, secret references and redaction.
#include <gtest/gtest.h>

#include "exec/secrets.hpp"

namespace pontis::exec {
namespace {

TEST(FilterExecEnv, DropsInvalidReservedAndEmptyAndKeepsTheFirstTwenty) {
  SecretMap env{{"lower", "x"},
                {"9LIVES", "x"},
                {std::string(33, 'A'), "x"},
                {std::string(32, 'B'), "ok"},
                {"PATH", "x"},
                {"Path", "x"},
                {"EMPTY", ""},
                {"LD_AUDIT", "x"},
                {"BASH_ENV", "x"},
                {"PROMPT_COMMAND", "x"},
                {"CDPATH", "x"},
                {"GOOD_1", "v"}};
  const auto got = filterExecEnv(env);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, std::string(32, 'B'));
  EXPECT_EQ(got[1].first, "GOOD_1");

  SecretMap many;
  for (int i = 0; i < 25; ++i) many["V" + std::to_string(100 + i)] = "x";
  const auto cut = filterExecEnv(many);
  ASSERT_EQ(cut.size(), 20u);
  EXPECT_EQ(cut.front().first, "V100");
  EXPECT_EQ(cut.back().first, "V119");
}

TEST(ExecEnvProblem, NamesWhatCannotBeDelivered) {
  EXPECT_EQ(execEnvProblem({{"DIR", "/tmp/x"}, {"TOKEN", "t"}}), "");
  EXPECT_NE(execEnvProblem({{"dir", "x"}}).find("\"dir\" cannot be passed"), std::string::npos);
  EXPECT_EQ(execEnvProblem({{"BASH_ENV", "x"}}), "secret \"BASH_ENV\" cannot be passed: reserved name");
  EXPECT_EQ(execEnvProblem({{"LD_AUDIT", "x"}}), "secret \"LD_AUDIT\" cannot be passed: reserved name");
  EXPECT_EQ(execEnvProblem({{"DIR", ""}}), "secret \"DIR\" cannot be passed: empty value");
  SecretMap many;
  for (int i = 0; i < 21; ++i) many["V" + std::to_string(10 + i)] = "x";
  EXPECT_EQ(execEnvProblem(many), "too many secrets: at most 20 can be passed");
}

TEST(SecretsUsedByCommand, EachFormWithItsCaseRule) {
  const std::vector<std::string> names{"DB_PASS"};
  const std::pair<const char*, bool> cases[] = {
      {"echo %DB_PASS%", true},      {"echo %db_pass%", true},         {"echo $env:db_pass", true},
      {"echo ${ENV:DB_PASS}", true}, {"echo $env:DB_PASSWORD", false}, {"echo $DB_PASS", true},
      {"echo $DB_PASS/x", true},     {"echo $db_pass", false},         {"echo $DB_PASSWORD", false},
      {"echo ${DB_PASS}", true},     {"echo ${db_pass}", false},       {"echo DB_PASS", false},
  };
  for (const auto& [cmd, want] : cases) {
    EXPECT_EQ(secretsUsedByCommand(cmd, names), want ? names : std::vector<std::string>{}) << cmd;
  }
  EXPECT_EQ(secretsUsedByCommand("echo $B $A $B", {"B", "A", "C", "B"}), (std::vector<std::string>{"B", "A"}));
  // Metacharacters in a name are plain text.
  EXPECT_TRUE(secretsUsedByCommand("echo $A.B", {"A.B"}).size() == 1);
  EXPECT_TRUE(secretsUsedByCommand("echo $AxB", {"A.B"}).empty());
}

TEST(SecretNames, UnknownAndPairs) {
  const SecretMap secrets{{"A", "1"}, {"B", ""}, {"c", "3"}};
  EXPECT_EQ(secretNames(secrets), std::vector<std::string>{"A"});
  EXPECT_EQ(unknownSecret({"A", "B"}, secrets), "B");
  EXPECT_EQ(unknownSecret({"A"}, secrets), "");
  EXPECT_EQ(secretEnvPairs({"A", "c", "Z"}, secrets), (EnvPairs{{"A", "1"}}));
}

TEST(ExecRedactor, LongestFirstCrLfAndTheFourByteFloor) {
  auto r = execRedactor(
      {{"SHORT", "abc"}, {"PIN", "1234"}, {"INNER", "pass"}, {"OUTER", "password1"}, {"CERT", "line1\nline2\n"}});
  EXPECT_EQ(r("abc 1234"), "abc [secret PIN]");
  EXPECT_EQ(r("password1 pass"), "[secret OUTER] [secret INNER]");
  EXPECT_EQ(r("x line1\r\nline2\r\n y"), "x [secret CERT] y");
  EXPECT_EQ(r("x line1\nline2\n y"), "x [secret CERT] y");
}

TEST(SecretStore, HidesEverythingSeenThisSession) {
  SecretStore store;
  store.addAll({{"FIRST", "alpha-secret"}});
  store.add("TYPED", "typed-value");
  store.add("AGAIN", "alpha-secret");  // the first name stays
  store.add("", "filled-in-a-page");   // a value without a name
  EXPECT_EQ(store.redact("alpha-secret typed-value filled-in-a-page"), "[secret FIRST] [secret TYPED] [secret]");
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(store.longestValue(), 16u);
}

}  // namespace
}  // namespace pontis::exec
