// logind's view through sd-login, which reads the state logind keeps under
// /run/systemd. On a machine where no logind runs, the test writes that state
// itself (and removes it again), so the real library does the reading.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/files.hpp"
#include "platform/login_session/graphical_session.hpp"
#include "support/prerequisite.hpp"

namespace pontis::platform {
namespace {

namespace fs = std::filesystem;

class LogindState : public ::testing::Test {
 protected:
  void SetUp() override {
    PONTIS_REQUIRE(::geteuid() == 0, "root");
    PONTIS_REQUIRE(!fs::exists("/run/systemd/system") && !fs::exists("/run/systemd/seats/seat0"),
                   "a machine where no logind runs (its state is written by the test)");
    fs::create_directories("/run/systemd/seats");
    fs::create_directories("/run/systemd/sessions");
    for (const auto& e : fs::directory_iterator("/run/systemd/sessions")) before_.push_back(e.path().filename());
    ready_ = true;
  }
  void TearDown() override {
    if (!ready_) return;
    std::error_code ec;
    fs::remove("/run/systemd/seats/seat0", ec);
    for (const auto& id : written_) fs::remove("/run/systemd/sessions/" + id, ec);
  }
  void seat(const std::string& active, uid_t uid) {
    ASSERT_TRUE(core::writeFile("/run/systemd/seats/seat0",
                                "IS_SEAT0=1\nACTIVE=" + active + "\nACTIVE_UID=" + std::to_string(uid) + "\n", 0644));
  }
  void session(const std::string& id, const std::string& type, const std::string& cls, const std::string& display) {
    ASSERT_TRUE(std::find(before_.begin(), before_.end(), id) == before_.end());
    ASSERT_TRUE(core::writeFile("/run/systemd/sessions/" + id,
                                "UID=65534\nUSER=nobody\nACTIVE=1\nSTATE=active\nTYPE=" + type + "\nCLASS=" + cls +
                                    "\nSEAT=seat0\nDISPLAY=" + display + "\n",
                                0644));
    written_.push_back(id);
  }

  bool ready_ = false;
  std::vector<std::string> before_, written_;
};

TEST_F(LogindState, TheActiveSessionOfSeat0IsThePersonsAndTheLoginScreenIsNobodys) {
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
}

TEST_F(LogindState, WithoutSeat0TheOnlyGraphicalSessionOfAPersonIsTaken) {
  auto logind = logindSessionDiscovery();
  session("pontis94", "tty", "user", "");
  session("pontis95", "x11", "user", ":95");
  auto s = logind->activeSession();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->id, "pontis95");

  session("pontis96", "x11", "user", ":96");
  EXPECT_FALSE(logind->activeSession()) << "two people's sessions: neither is guessed";
}

}  // namespace
}  // namespace pontis::platform
