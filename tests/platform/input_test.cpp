#include "platform/input.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "support/platform/fake_os_layer.hpp"

namespace pontis::platform {
namespace {

using Calls = std::vector<std::string>;

TEST(InjectMouseTest, PostsTheEventsOfEachType) {
  struct Case {
    MouseEvent ev;
    Calls want;
  } cases[] = {
      {{10, 20, "left", "move", 0}, {"mouse 10 20 left move"}},
      {{10, 20, "left", "down", 0}, {"mouse 10 20 left down"}},
      {{10, 20, "", "up", 0}, {"mouse 10 20 left up"}},
      {{-1920, 5, "right", "click", 0}, {"mouse -1920 5 right down", "mouse -1920 5 right up"}},
      {{3, 4, "middle", "click", 0}, {"mouse 3 4 middle down", "mouse 3 4 middle up"}},
      {{3, 4, "whatever", "down", 0}, {"mouse 3 4 left down"}},
      {{9, 9, "left", "scroll", -3}, {"scroll -3"}},
      {{9, 9, "left", "scroll", 5}, {"scroll 5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ev.type + "/" + c.ev.button);
    FakeOsLayer os;
    ASSERT_TRUE(injectMouse(os, c.ev));
    EXPECT_EQ(os.calls(), c.want);
  }
}

TEST(InjectMouseTest, UnknownTypeIsRefusedAndPostsNothing) {
  for (const char* type : {"drag", "Click", "", "move\n"}) {
    FakeOsLayer os;
    auto st = injectMouse(os, {1, 2, "left", type, 0});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              std::string("unsupported mouse event type ") +
                  (std::string(type) == "move\n" ? "\"move\\n\"" : "\"" + std::string(type) + "\""));
    EXPECT_TRUE(os.calls().empty());
  }
}

std::string keyLine(uint32_t ks, bool down) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "key %#x %s", ks, down ? "down" : "up");
  return buf;
}

TEST(InjectKeyTest, NamedKeysMapToKeysymsWhateverTheCase) {
  struct Case {
    const char* key;
    uint32_t ks;
  } cases[] = {
      {"Enter", XK_Return},
      {"return", XK_Return},
      {"TAB", XK_Tab},
      {"space", XK_space},
      {"delete", XK_BackSpace},
      {"Backspace", XK_BackSpace},
      {"esc", XK_Escape},
      {"forwarddelete", XK_Delete},
      {"del", XK_Delete},
      {"left", XK_Left},
      {"PageDown", XK_Page_Down},
      {"home", XK_Home},
      {"cmd", XK_Super_L},
      {"meta", XK_Super_L},
      {"shift", XK_Shift_L},
      {"capslock", XK_Caps_Lock},
      {"option", XK_Alt_L},
      {"Alt", XK_Alt_L},
      {"control", XK_Control_L},
      {"f1", XK_F1},
      {"F12", XK_F12},
      {"a", XK_a},
      {"m", XK_m},
      {"0", XK_0},
      {"9", XK_9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    FakeOsLayer os;
    ASSERT_TRUE(injectKey(os, {c.key, "press", ""}));
    EXPECT_EQ(os.calls(), (Calls{keyLine(c.ks, true), keyLine(c.ks, false)}));
  }
}

TEST(InjectKeyTest, TypeSelectsDownUpOrBoth) {
  FakeOsLayer os;
  ASSERT_TRUE(injectKey(os, {"shift", "down", ""}));
  ASSERT_TRUE(injectKey(os, {"shift", "up", ""}));
  ASSERT_TRUE(injectKey(os, {"x", "", ""}));
  ASSERT_TRUE(injectKey(os, {"x", "Down", ""}));  // not exactly "down": both
  EXPECT_EQ(os.calls(), (Calls{keyLine(XK_Shift_L, true), keyLine(XK_Shift_L, false), keyLine(XK_x, true),
                               keyLine(XK_x, false), keyLine(XK_x, true), keyLine(XK_x, false)}));
}

TEST(InjectKeyTest, SingleCharactersAreTypedAsThemselves) {
  struct Case {
    const char* key;
    uint32_t ks;
  } cases[] = {
      {"A", XK_A},           {"@", XK_at},          {"-", XK_minus},
      {" ", XK_space},       {"~", XK_asciitilde},  {"\u00e9", XK_eacute},
      {"\u20ac", 0x10020ac}, {"\u0416", 0x1000416}, {"\U0001F600", 0x101f600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    FakeOsLayer os;
    ASSERT_TRUE(injectKey(os, {c.key, "press", ""}));
    EXPECT_EQ(os.calls(), (Calls{keyLine(c.ks, true), keyLine(c.ks, false)}));
  }
}

TEST(InjectKeyTest, UnmappedKeysQuoteTheKeyAsReceived) {
  for (const char* key : {"arrowleft", "ArrowLeft", "", "\t", "ab", "\xff", "f13"}) {
    FakeOsLayer os;
    auto st = injectKey(os, {key, "press", ""});
    ASSERT_FALSE(st) << key;
    EXPECT_EQ(st.error().message(), "unmapped key " + core::goQuote(key));
    EXPECT_TRUE(os.calls().empty());
  }
}

TEST(InjectKeyTest, AKeyTheLayerCannotProduceIsAnErrorAndIsNotReleased) {
  struct Case {
    const char* type;
    bool ok;
    Calls calls;
  } cases[] = {
      {"press", false, {keyLine(0x10020ac, true)}},
      {"down", false, {keyLine(0x10020ac, true)}},
      {"up", true, {keyLine(0x10020ac, false)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    FakeOsLayer os;
    os.keyDownResult = 1;
    auto st = injectKey(os, {"\u20ac", c.type, ""});
    EXPECT_EQ(bool(st), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().message(), "no spare keycode for \"\u20ac\"");
    }
    EXPECT_EQ(os.calls(), c.calls);
  }
}

TEST(InputTest, ReleaseKeysAndSas) {
  FakeOsLayer os;
  releaseKeys(os);
  EXPECT_EQ(os.calls(), Calls{"release"});
  auto st = sendSas();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "SendSAS not supported on this platform");
}

}  // namespace
}  // namespace pontis::platform
