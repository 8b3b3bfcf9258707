// Sender side of the relay benchmark: joins "/remote" as the agent and sends
// binary frames through the message-queue server as fast as it takes them,
// then waits for the receiver's "bench.done". Prints one JSON line.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/channel.hpp"
#include "mq/client.hpp"
#include "mq/event_records.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pontis;

// Adds user and system CPU time for the whole process, seconds plus microseconds, so the per-frame
// figure also counts the client's connection thread and not only the sending loop.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int usage() {
  std::fprintf(stderr, "usage: mq_relay_bench URL SESSION AGENT_TICKET FRAMES BYTES\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return usage();
  const std::string url = argv[1], session = argv[2], ticket = argv[3];
  const int frames = std::atoi(argv[4]);
  const size_t bytes = static_cast<size_t>(std::atol(argv[5]));
  // A size below the frame header is refused because the payload built below is BYTES minus the
  // header size, and that unsigned subtraction would wrap.
  if (frames <= 0 || bytes < mq::kFrameHeaderSize) return usage();

  auto client = mq::Client::newClientNs(url, "/remote", core::Logger::toStderr(core::Level::kWarn));
  core::Channel<int> authed(1), done(1);
  client->on("auth_ok", [&](std::string_view) { authed.trySend(1); });
  client->on("auth_error", [&](std::string_view raw) {
    std::fprintf(stderr, "auth_error %.*s\n", static_cast<int>(raw.size()), raw.data());
    std::exit(1);
  });
  client->on("bench.done", [&](std::string_view) { done.trySend(1); });
  core::OneShot ready;
  auto [ctx, cancel] = core::withCancel(core::Context());
  std::thread conn([&, c = ctx] {
    auto err = client->connect(c, ready);
    if (!c.done()) std::fprintf(stderr, "connection ended: %s\n", err.message().c_str());
  });
  // The connection thread signals ready once connected; any result from waitFirst other than 0 is
  // taken as no connection within 10 seconds.
  if (core::waitFirst({&ready}, 10s) != 0) return 1;
  if (!client->emit("auth", mq::RemoteAuth{ticket, "agent", session})) return 1;
  if (!authed.recv(core::Context(), 10s)) return 1;

  const std::string jpeg(bytes - mq::kFrameHeaderSize, '\x5a');
  const double cpu0 = cpuSeconds();
  const auto t0 = core::SteadyClock::now();
  for (int i = 0; i < frames; ++i) {
    auto st = client->emitBinary("frame", mq::buildBinaryFrame(static_cast<uint32_t>(i), 0, jpeg));
    if (!st) {
      std::fprintf(stderr, "send: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  // Measures only how long emitBinary took to accept every frame; delivery is shown only by the
  // receiver's bench.done, awaited for up to 60 seconds below.
  const double sendS = std::chrono::duration<double>(core::SteadyClock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  const bool confirmed = static_cast<bool>(done.recv(core::Context(), 60s));
  std::printf(
      "{\"sender\":\"pontis\",\"frames\":%d,\"send_seconds\":%.3f,\"cpu_us_per_frame\":%.1f,\"confirmed\":%s}\n",
      frames, sendS, cpu / frames * 1e6, confirmed ? "true" : "false");
  std::fflush(stdout);
  // Cancelling before close makes c.done() true in the connection thread, so a normal shutdown
  // prints no "connection ended" line.
  cancel();
  client->close();
  conn.join();
  return confirmed ? 0 : 1;
}
