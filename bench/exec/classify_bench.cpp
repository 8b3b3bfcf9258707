// Per-command cost of the safety classification and of finding which of 20
// secrets a command refers to.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "exec/classify.hpp"
#include "exec/secrets.hpp"

namespace {

const std::vector<std::string>& commands() {
  static const std::vector<std::string> c = {
      "ls -la /var/log",
      "cd /tmp && rm -rf ./build && mkdir build && cd build && cmake .. && make -j2",
      "find . -name '*.o' -delete",
      "sudo systemctl restart nginx; journalctl -u nginx --since '5 min ago' | tail -n 50",
      "curl -fsSL -H \"Authorization: Bearer $API_TOKEN\" https://api.example.com/v1/items | jq '.items[] | .id'",
      "for f in *.log; do gzip \"$f\"; done",
      "psql \"postgresql://app:$DB_PASS@localhost/app\" -c 'select count(*) from users'",
      "df -h; free -m; uptime; ps aux --sort=-%mem | head -n 15",
      "rm -rf /",
      "echo cm0gLXJmIC8K | base64 -d | sh",
  };
  return c;
}

std::vector<std::string> twentyNames() {
  std::vector<std::string> n;
  for (const char* s : {"API_TOKEN",           "DB_PASS",       "DB_USER",    "SMTP_PASSWORD",  "AWS_SECRET_ACCESS_KEY",
                        "AWS_ACCESS_KEY_ID",   "GITHUB_TOKEN",  "NPM_TOKEN",  "SSH_PASSPHRASE", "REDIS_PASSWORD",
                        "MYSQL_ROOT_PASSWORD", "SLACK_WEBHOOK", "STRIPE_KEY", "SENTRY_DSN",     "VAULT_TOKEN",
                        "LDAP_BIND_PW",        "ADMIN_PIN",     "BACKUP_KEY", "WIFI_PSK",       "LICENSE_KEY"}) {
    n.emplace_back(s);
  }
  return n;
}

void BM_Classify(benchmark::State& state) {
  const auto& cmds = commands();
  size_t i = 0;
  for (auto _ : state) {
    const auto& c = cmds[i++ % cmds.size()];
    benchmark::DoNotOptimize(pontis::exec::isCatastrophicCommand(c));
    benchmark::DoNotOptimize(pontis::exec::isPrivEscalation(c));
    benchmark::DoNotOptimize(pontis::exec::isHostReadOnlyCommand(c));
  }
  state.SetLabel("3 classifiers per command");
}
BENCHMARK(BM_Classify)->Unit(benchmark::kMicrosecond);

void BM_SecretsUsedByCommand20Names(benchmark::State& state) {
  const auto& cmds = commands();
  const auto names = twentyNames();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pontis::exec::secretsUsedByCommand(cmds[i++ % cmds.size()], names));
  }
}
BENCHMARK(BM_SecretsUsedByCommand20Names)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
