// logind's view through sd-login, which reads the state logind keeps under
// /run/systemd. Each test runs on a thread of its own inside a private mount
// namespace with an empty /run, writes that state there, and lets the real
// library read it: the same on a machine where logind runs and where none does,
// and the machine's own /run is never touched.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/files.hpp"
#include "platform/login_session/graphical_session.hpp"
#include "support/prerequisite.hpp"

namespace pontis::platform {
namespace {

namespace fs = std::filesystem;

class LogindState : public ::testing::Test {
 protected:
  void SetUp() override { PONTIS_REQUIRE(::geteuid() == 0, "root (a private mount namespace)"); }

  // Runs `body` where /run is a fresh tmpfs seen by this thread alone.
  void withPrivateRun(const std::function<void()>& body) {
    std::thread t([&] {
      if (::unshare(CLONE_FS | CLONE_NEWNS) != 0) {
        ADD_FAILURE() << "unshare: " << std::strerror(errno);
        return;
      }
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("pontis-test-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        ADD_FAILURE() << "mount: " << std::strerror(errno);
        return;
      }
      fs::create_directories("/run/systemd/seats");
      fs::create_directories("/run/systemd/sessions");
      body();
    });
    t.join();
  }
  static void seat(const std::string& active, uid_t uid) {
    ASSERT_TRUE(core::writeFile("/run/systemd/seats/seat0",
                                "IS_SEAT0=1\nACTIVE=" + active + "\nACTIVE_UID=" + std::to_string(uid) + "\n", 0644));
  }
  static void session(const std::string& id, const std::string& type, const std::string& cls,
                      const std::string& display) {
    ASSERT_TRUE(core::writeFile("/run/systemd/sessions/" + id,
                                "UID=65534\nUSER=nobody\nACTIVE=1\nSTATE=active\nTYPE=" + type + "\nCLASS=" + cls +
                                    "\nSEAT=seat0\nDISPLAY=" + display + "\n",
                                0644));
  }
};

TEST_F(LogindState, TheActiveSessionOfSeat0IsThePersonsAndTheLoginScreenIsNobodys) {
  withPrivateRun([] {
    auto logind = logindSessionDiscovery();
    auto none = logind->activeSession();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), kNoGraphicalSession);

    session("pontis91", "x11", "user", ":93");
    seat("pontis91", 65534);
    auto s = logind->activeSession();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->id, "pontis91");
    EXPECT_EQ(s->uid, 65534u);
    EXPECT_EQ(s->type, "x11");
    EXPECT_EQ(s->display, ":93");
    EXPECT_EQ(s->seat, "seat0");

    session("pontis92", "x11", "greeter", ":94");
    seat("pontis92", 65534);
    EXPECT_FALSE(logind->activeSession()) << "the login screen is not a person's session";

    session("pontis93", "wayland", "user", "");
    seat("pontis93", 65534);
    auto w = logind->activeSession();
    ASSERT_TRUE(w);
    EXPECT_FALSE(checkServable(*w));
  });
}

TEST_F(LogindState, WithoutSeat0TheOnlyGraphicalSessionOfAPersonIsTaken) {
  withPrivateRun([] {
    auto logind = logindSessionDiscovery();
    session("pontis94", "tty", "user", "");
    session("pontis95", "x11", "user", ":95");
    auto s = logind->activeSession();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->id, "pontis95");

    session("pontis96", "x11", "user", ":96");
    EXPECT_FALSE(logind->activeSession()) << "two people's sessions: neither is guessed";
  });
}

}  // namespace
}  // namespace pontis::platform
