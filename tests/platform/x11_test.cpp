// The X11 layer against a real Xvfb with two RandR monitors: displays, capture
// of known pictures, the pointer, and injected input seen by a test window.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/text.hpp"
#include "platform/desktop.hpp"
#include "platform/input.hpp"
#include "platform/jpeg_util.hpp"
#include "platform/process.hpp"
#include "platform/x11/x11_os_layer.hpp"
#include "support/prerequisite.hpp"

// Last: Xlib defines macros (Status, None, Bool) that clash with other headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>

// Declared for the spawns below: Xvfb gets this process's environment as it is, and the
// spare-keycode test copies it and adds two variables for its child.
extern char** environ;

namespace pontis::platform {
namespace {

using namespace std::chrono_literals;
using testing::decodeJpeg;
using testing::near;

// This program run again with PONTIS_X11_KILLED_TYPIST=<display> is a worker
// that types PONTIS_X11_TYPE through spare keycodes and is then killed, so it
// never undoes its bindings.
const bool kKilledTypist = [] {
  // Runs during static initialisation, before any test starts, so a copy of this binary spawned
  // with both variables set acts as the typist and never reaches the tests. If either variable is
  // missing it returns false and the normal test run goes on.
  const char* display = std::getenv("PONTIS_X11_KILLED_TYPIST");
  const char* text = std::getenv("PONTIS_X11_TYPE");
  if (display == nullptr || text == nullptr) return false;
  auto layer = x11::makeX11OsLayer(display);
  const std::string_view chars(text);
  // Steps through the text one UTF-8 character at a time: decodeRune gives the byte length at i.
  // For two-byte letters, i goes 0, 2, 4, and each letter is injected as its own press.
  for (size_t i = 0; i < chars.size();) {
    const size_t n = core::decodeRune(chars, i).size;
    // Exit code 2 marks a failed injection. The parent asserts a SIGKILL death, so an exit like
    // this shows up as a wrong status.
    if (!injectKey(*layer, {std::string(chars.substr(i, n)), "press", ""})) std::_Exit(2);
    i += n;
  }
  // SIGKILL runs no destructor, so the layer never restores the keycodes it bound. That leftover
  // state is what the spare-keycode test needs, and the return after this is never reached.
  raise(SIGKILL);
  return true;
}();

// An Xvfb of our own; it picks a free display number itself (-displayfd), so
// parallel tests never share one. Stopped by its pid.
class Xvfb {
 public:
  // Returns false if Xvfb is missing, the pipe or spawn fails, or no display number arrives. On
  // success, name() holds ":N" and the server is already accepting connections.
  bool start(const std::string& geometry, bool tcp = false) {
    if (findProgram("Xvfb").empty()) return false;
    int raw[2];
    if (pipe(raw) != 0) return false;
    // Above 3, so that placing the write end at 3 in the child disturbs neither end.
    int fds[2] = {fcntl(raw[0], F_DUPFD_CLOEXEC, 10), fcntl(raw[1], F_DUPFD_CLOEXEC, 10)};
    // The original pipe descriptors go; only the close-on-exec copies at 10 or above remain.
    close(raw[0]);
    close(raw[1]);
    // With tcp set, the server gets "-listen tcp", otherwise "-nolisten tcp". The network test
    // needs the first so it can connect through 127.0.0.1.
    std::vector<std::string> args{
        "Xvfb", "-displayfd", "3", "-screen", "0", geometry, "-noreset", tcp ? "-listen" : "-nolisten", "tcp"};
    std::vector<char*> argv;
    // argv points into the strings owned by args, so args must outlive the spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Server chatter on stdout and stderr goes to /dev/null instead of into the test output.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // dup2 clears close-on-exec on the new descriptor, so the write end stays open in Xvfb as
    // descriptor 3, the one named by -displayfd.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    const int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops its write end so that, if Xvfb exits without writing, read sees end of file
    // at once.
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      // pid_ is reset so that stop() and the destructor never signal a process that was not
      // started.
      pid_ = -1;
      return false;
    }
    // The number arrives once the server accepts connections.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    // No number means the server died or stayed silent. stop() kills and reaps whatever was
    // spawned.
    if (number.empty()) {
      stop();
      return false;
    }
    name_ = ":" + number;
    return true;
  }
  // SIGTERM followed by waitpid leaves no zombie. Because pid_ becomes -1, a second call does
  // nothing.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  ~Xvfb() { stop(); }
  const std::string& name() const { return name_; }
  // Prefixes DISPLAY so the command talks to this server, as in "DISPLAY=:12 xrandr ...". It
  // returns the raw std::system status, so 0 means the command exited with 0.
  int sh(const std::string& cmd) const { return std::system(("DISPLAY=" + name_ + " " + cmd).c_str()); }

 private:
  std::string name_;
  pid_t pid_ = -1;
};

// Events seen by our own connection until `ms` of silence.
std::vector<XEvent> drain(::Display* d, int ms = 200) {
  // XFlush sends queued requests first, so events they cause can arrive. The inner loop empties
  // what Xlib has already read, and poll waits up to ms for more bytes on the socket. The loop
  // ends after the first ms of silence.
  std::vector<XEvent> out;
  XFlush(d);
  for (;;) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      out.push_back(e);
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) break;
  }
  return out;
}

// override_redirect keeps any window manager from moving or decorating the window. The rgb value
// is used directly as the pixel, which the tests read back as that colour on the 24-bit screens
// they start.
Window solidWindow(::Display* d, int x, int y, int w, int h, unsigned long rgb, long events = 0) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = rgb;
  a.event_mask = events;
  Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, unsigned(w), unsigned(h), 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapRaised(d, win);
  return win;
}

// Monitors: "B" primary at 200,400 1280×720 (red | blue), "A" at 1600,0 800×600 (green over yellow).
class X11Test : public ::testing::Test {
 protected:
  // One server serves the whole suite. If it does not start, layer stays null and every SetUp
  // fails with "Xvfb did not start".
  static void SetUpTestSuite() {
    xvfb = new Xvfb;
    if (!xvfb->start("2400x1200x24")) return;
    // --setmonitor takes width/mm x height/mm + x + y, and the '*' marks the primary. B is
    // 1280×720 with its origin at 200,400.
    xvfb->sh("xrandr --setmonitor '*B' 1280/340x720/190+200+400 none >/dev/null 2>&1");
    xvfb->sh("xrandr --setmonitor A 800/210x600/160+1600+0 screen >/dev/null 2>&1");
    d = XOpenDisplay(xvfb->name().c_str());
    // Two 640-wide windows split B: red covers root x 200–839, blue covers 840–1479. The two
    // windows below split A into a green top 300 rows and a yellow bottom 300 rows.
    solidWindow(d, 200, 400, 640, 720, 0xff0000);
    solidWindow(d, 840, 400, 640, 720, 0x0000ff);
    solidWindow(d, 1600, 0, 800, 300, 0x00ff00);
    solidWindow(d, 1600, 300, 800, 300, 0xffff00);
    // XSync makes sure the windows exist on the server before the layer opens its own connection
    // and captures them.
    XSync(d, False);
    // The layer is kept through a heap pointer so it lives across tests. It is released before the
    // test connection closes and before the server stops.
    layer = new std::shared_ptr<OsLayer>(x11::makeX11OsLayer(xvfb->name()));
  }
  static void TearDownTestSuite() {
    delete layer;
    layer = nullptr;
    if (d) XCloseDisplay(d);
    d = nullptr;
    delete xvfb;
    xvfb = nullptr;
  }
  // Each test gets a fresh Desktop over the shared layer, so nothing from an earlier test's
  // Desktop object carries over.
  void SetUp() override {
    PONTIS_REQUIRE(!findProgram("Xvfb").empty(), "Xvfb is not installed");
    ASSERT_NE(layer, nullptr) << "Xvfb did not start";
    desk_ = std::make_shared<Desktop>(*layer);
    // Pointer parked off the monitors so that it covers no sampled pixel.
    desk_->injectMouse({10, 1150, "left", "move", 0});
  }
  std::shared_ptr<Desktop> desk_;

  static Xvfb* xvfb;
  static ::Display* d;
  static std::shared_ptr<OsLayer>* layer;
};
Xvfb* X11Test::xvfb = nullptr;
::Display* X11Test::d = nullptr;
std::shared_ptr<OsLayer>* X11Test::layer = nullptr;

TEST_F(X11Test, DisplaysComeFromRandrMonitors) {
  auto list = desk_->enumerateDisplays();
  // The primary B comes first as id 0. Labels take the form "Display N (w×h)".
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, 0);
  EXPECT_EQ(list[0].label, "Display 1 (1280\u00d7720)");
  EXPECT_EQ(list[0].x, 200);
  EXPECT_EQ(list[0].y, 400);
  EXPECT_TRUE(list[0].primary);
  EXPECT_EQ(list[1].id, 1);
  EXPECT_EQ(list[1].label, "Display 2 (800\u00d7600)");
  EXPECT_EQ(list[1].x, 1600);
  EXPECT_EQ(list[1].y, 0);
  EXPECT_EQ(list[1].w, 800);
  EXPECT_EQ(list[1].h, 600);
  EXPECT_FALSE(list[1].primary);
}

TEST_F(X11Test, EachMonitorIsCapturedWithItsOwnPicture) {
  // maxWidth 0 means native size. Ids -1 and 9 are not monitors, yet the cases expect B's picture,
  // so an unknown id captures the primary. For A at 333 wide, the height is 600×333/800 = 249.75,
  // which comes out as 249.
  struct Case {
    int id, maxWidth, wantW, wantH;
    uint32_t a, b;  // left|right for B, top/bottom for A
    bool vertical;
  } cases[] = {
      {0, 0, 1280, 720, 0xff0000, 0x0000ff, false},  {-1, 0, 1280, 720, 0xff0000, 0x0000ff, false},
      {9, 640, 640, 360, 0xff0000, 0x0000ff, false}, {1, 0, 800, 600, 0x00ff00, 0xffff00, true},
      {1, 333, 333, 249, 0x00ff00, 0xffff00, true},
  };
  for (bool fast : {false, true}) {
    desk_->setFastScaling(fast);
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "id " << c.id << " max " << c.maxWidth << " fast " << fast);
      auto cap = desk_->captureScreenJpegScaledTimedOpt(80, c.id, c.maxWidth, false);
      // err converts to true on success here; on failure, its error() carries the message.
      ASSERT_TRUE(cap.err) << cap.err.error().message();
      auto d = decodeJpeg(cap.jpeg);
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.width, c.wantW);
      EXPECT_EQ(d.height, c.wantH);
      // Samples at a quarter and three quarters across the split direction. On B at 1280 wide, x =
      // 320 falls in red and x = 960 in blue.
      const uint8_t* first = c.vertical ? d.at(d.width / 2, d.height / 4) : d.at(d.width / 4, d.height / 2);
      const uint8_t* second = c.vertical ? d.at(d.width / 2, 3 * d.height / 4) : d.at(3 * d.width / 4, d.height / 2);
      EXPECT_TRUE(near(first, c.a));
      EXPECT_TRUE(near(second, c.b));
      EXPECT_GT(cap.timing.grab.count(), 0);
    }
  }
}

TEST_F(X11Test, SharedMemoryAndPlainImageGiveTheSamePicture) {
  for (int id : {0, 1}) {
    // The shared-memory flag is switched back before any assertion, so a failure cannot leave it
    // disabled for later tests.
    auto shm = desk_->captureScreenJpegScaledTimedOpt(70, id, 0, false);
    x11::setX11ShmDisabled(**layer, true);
    auto plain = desk_->captureScreenJpegScaledTimedOpt(70, id, 0, false);
    x11::setX11ShmDisabled(**layer, false);
    ASSERT_TRUE(shm.err);
    ASSERT_TRUE(plain.err);
    EXPECT_EQ(shm.jpeg, plain.jpeg) << id;
  }
}

TEST_F(X11Test, FastAndFallbackPathsGiveTheSamePixelsEveryTime) {
  // Both capture calls return 0 on success. Three rounds per monitor check that repeated grabs
  // stay in agreement.
  OsLayer& os = **layer;
  for (const auto& d : desk_->enumerateDisplays()) {
    for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(::testing::Message() << d.label << " round " << round);
      OsFrame fast;
      ASSERT_EQ(os.pontisCaptureFast(d.x, d.y, d.w, d.h, fast), 0);
      ASSERT_EQ(fast.width, d.w);
      ASSERT_EQ(fast.height, d.h);
      ASSERT_EQ(fast.x, d.x);
      // The fast frame is copied before the fallback grab, so the comparison does not depend on
      // whether the two frames share storage in the layer.
      std::vector<uint8_t> copy(fast.pixels, fast.pixels + size_t(fast.stride) * fast.height);
      const int stride = fast.stride;
      OsFrame plain;
      ASSERT_EQ(os.pontisCaptureFallback(d.x, d.y, d.w, d.h, plain), 0);
      ASSERT_EQ(plain.width, d.w);
      size_t differ = 0;
      for (int y = 0; y < d.h; y++) {
        for (int x = 0; x < d.w; x++) {
          differ +=
              std::memcmp(&copy[size_t(y) * stride + x * 4], plain.pixels + size_t(y) * plain.stride + x * 4, 3) != 0;
        }
      }
      EXPECT_EQ(differ, 0u);
    }
  }
}

TEST_F(X11Test, PointerIsDrawnIntoTheFrame) {
  // Over the red half of the primary monitor, 100 px in from its corner.
  ASSERT_TRUE(desk_->injectMouse({300, 500, "left", "move", 0}));
  // The last argument true asks for the pointer to be drawn. Root 300,500 minus B's origin 200,400
  // puts the pointer at frame 100,100.
  auto cap = desk_->captureScreenJpegScaledTimedOpt(95, 0, 0, true);
  ASSERT_TRUE(cap.err);
  auto d = decodeJpeg(cap.jpeg);
  ASSERT_TRUE(d.ok);
  int notRed = 0;
  // In the 24×24 box around 100,100, more than 10 pixels off red at tolerance 60 count as the
  // drawn pointer. Frame 300,300 is far from it and must stay red.
  for (int y = 88; y < 112; y++) {
    for (int x = 88; x < 112; x++) notRed += !near(d.at(x, y), 0xff0000, 60);
  }
  EXPECT_GT(notRed, 10);
  EXPECT_TRUE(near(d.at(300, 300), 0xff0000));
}

// A static monitor is not grabbed again; whatever another client draws inside
// it and syncs, and the pointer over it, is in the very next capture.
TEST_F(X11Test, UnchangedMonitorIsReusedUntilSomethingChangesInIt) {
  // Capture uses monitor A (id 1, origin 1600,0). Each step states whether the capture must be
  // skipped, meaning the previous JPEG is reused unchanged.
  const Window root = DefaultRootWindow(d);
  // Canvases of our own, so the shared pictures stay intact: one inside A, one inside B.
  const Window inA = solidWindow(d, 1650, 50, 200, 200, 0x808080);
  const Window inB = solidWindow(d, 900, 900, 200, 200, 0x808080);
  Window late = 0;
  GC gc = XCreateGC(d, root, 0, nullptr);
  const Cursor cross = XCreateFontCursor(d, XC_crosshair);
  XSync(d, False);
  // XSync after each drawing makes the change reach the server before the next capture asks for
  // it.
  auto fill = [&](Window w, unsigned long rgb, int x, int y) {
    XSetForeground(d, gc, rgb);
    XFillRectangle(d, w, gc, x, y, 40, 40);
    XSync(d, False);
  };
  // Warps go through the test's own connection; 10,1150 is the parking spot below both monitors.
  auto warp = [&](int x, int y) {
    XWarpPointer(d, None, root, 0, 0, 0, 0, x, y);
    XSync(d, False);
  };
  // Both grabbing paths; switching between them makes a real capture first.
  for (bool shm : {true, false}) {
    x11::setX11ShmDisabled(**layer, !shm);
    warp(10, 1150);
    struct Step {
      const char* what;
      std::function<void()> change;
      bool skipped;
      // 0 means no colour check for that step.
      uint32_t colour = 0;  // expected at (x, y) of monitor A when set
      int x = 0, y = 0;
    } steps[] = {
        {"first", nullptr, false},
        {"same again", nullptr, true},
        {"drawn on the other monitor", [&] { fill(inB, 0xff00ff, 10, 10); }, true},
        {"drawn inside", [&] { fill(inA, 0xff00ff, 20, 20); }, false, 0xff00ff, 90, 90},
        {"nothing since", nullptr, true},
        {"drawn inside again", [&] { fill(inA, 0x00ffff, 20, 20); }, false, 0x00ffff, 90, 90},
        {"pointer moved on the other monitor", [&] { warp(500, 600); }, true},
        {"pointer moved in", [&] { warp(1800, 200); }, false},
        {"pointer still", nullptr, true},
        {"pointer moved inside", [&] { warp(1801, 200); }, false},
        {"pointer image changed", [&] { XDefineCursor(d, inA, shm ? cross : None), XSync(d, False); }, false},
        {"window mapped inside",
         [&] {
           if (late) XDestroyWindow(d, late);
           // Root 2200,500 is A-local 600,500, so 625,525 is the centre of the 50×50 window. Its
           // colour differs between passes, so the second pass cannot match the first by chance.
           late = solidWindow(d, 2200, 500, 50, 50, shm ? 0x0000ff : 0xff0000);
           XSync(d, False);
         },
         false, shm ? 0x0000ffu : 0xff0000u, 625, 525},
        {"nothing since", nullptr, true},
    };
    // A skipped capture must return exactly the bytes of the one before it.
    std::string prev;
    for (const auto& s : steps) {
      SCOPED_TRACE(::testing::Message() << s.what << (shm ? " (shared memory)" : " (plain image)"));
      if (s.change) s.change();
      auto cap = desk_->captureScreenJpegScaledTimedOpt(80, 1, 0, true);
      ASSERT_TRUE(cap.err) << cap.err.error().message();
      EXPECT_EQ(cap.timing.skipped, s.skipped);
      if (s.skipped) {
        EXPECT_EQ(cap.jpeg, prev);
      }
      auto d = decodeJpeg(cap.jpeg);
      ASSERT_TRUE(d.ok);
      if (s.colour) {
        EXPECT_TRUE(near(d.at(s.x, s.y), s.colour));
      }
      prev = cap.jpeg;
    }
  }
  // Restores the shared-memory setting and the pointer spot, which later tests on the same server
  // rely on.
  x11::setX11ShmDisabled(**layer, false);
  warp(10, 1150);
  if (late) XDestroyWindow(d, late);
  XDestroyWindow(d, inA);
  XDestroyWindow(d, inB);
  XFreeCursor(d, cross);
  XFreeGC(d, gc);
  XSync(d, False);
}

// Frames built on the previous one, under random drawings, window moves,
// scrolls and pointer moves: each equals, byte for byte, a whole capture of
// the same screen taken at once through a connection of its own. Grabs are
// whole, banded whenever they can be, or as the layer chooses.
TEST_F(X11Test, FramesBuiltOnThePreviousOneEqualWholeCaptures) {
  const Window root = DefaultRootWindow(d);
  // The canvases cover both monitors whole, so random drawing never touches the suite's shared
  // windows. Those windows show again once the canvases are destroyed.
  const Window canvasB = solidWindow(d, 200, 400, 1280, 720, 0x336699);
  const Window canvasA = solidWindow(d, 1600, 0, 800, 600, 0x996633);
  const Window mover = solidWindow(d, 300, 500, 90, 70, 0xeeeeee);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSync(d, False);
  // A second layer on its own connection provides the reference capture.
  auto reference = x11::makeX11OsLayer(xvfb->name());
  // A fixed seed makes every run draw the same sequence, so a failure can be reproduced step by
  // step.
  std::mt19937 rng(2026);
  int built = 0;
  struct Mode {
    const char* what;
    double bandShare;
  } modes[] = {{"whole grabs", 0.0}, {"banded grabs", 100.0}, {"default", 0.85}};
  for (const auto& mode : modes) {
    x11::setX11BandShare(**layer, mode.bandShare);
    for (int step = 0; step < 70; step++) {
      // Steps with step % 23 from 17 to 22 capture A and the rest capture B. maxWidth is 640 in
      // steps 10–19, 30–39 and 50–59, and 0 otherwise.
      const int display = step % 23 < 17 ? 0 : 1;
      const int maxWidth = (step / 10) % 2 ? 640 : 0;
      const Window canvas = display == 0 ? canvasB : canvasA;
      const int cw = display == 0 ? 1280 : 800, ch = display == 0 ? 720 : 600;
      switch (rng() % 6) {
        case 0:
        case 1:
          XSetForeground(d, gc, rng() & 0xffffff);
          // Rectangles may start up to 10 px before the canvas edge, so partly off-canvas drawings
          // occur too.
          XFillRectangle(d, canvas, gc, int(rng() % cw) - 10, int(rng() % ch) - 10, 1 + rng() % 200, 1 + rng() % 50);
          break;
        case 2:  // a scroll: part of the canvas copied up
          // Copies every row from 40 down to a target 0–29, like content scrolling up.
          XCopyArea(d, canvas, canvas, gc, 0, 40, unsigned(cw), unsigned(ch - 40), 0, int(rng() % 30));
          break;
        case 3: XMoveWindow(d, mover, 200 + int(rng() % 1300), 380 + int(rng() % 700)); break;
        case 4: XWarpPointer(d, None, root, 0, 0, 0, 0, 150 + int(rng() % 2250), 350 + int(rng() % 800)); break;
        default: break;
      }
      XSync(d, False);
      SCOPED_TRACE(::testing::Message() << mode.what << " step " << step << " display " << display);
      auto got = desk_->captureScreenJpegScaledTimedOpt(75, display, maxWidth, true);
      ASSERT_TRUE(got.err) << got.err.error().message();
      // A new Desktop each step has no previous frame, so want is always a capture made from
      // scratch.
      Desktop whole(reference);
      auto want = whole.captureScreenJpegScaledTimedOpt(75, display, maxWidth, true);
      ASSERT_TRUE(want.err);
      ASSERT_TRUE(got.jpeg == want.jpeg);
      const auto [encoded, total] = desk_->lastEncodedRows();
      // Counts captures that were neither skipped nor fully re-encoded, meaning they reused rows
      // of the previous frame. More than 40 of the 210 must do so.
      built += !got.timing.skipped && encoded < total;
    }
  }
  EXPECT_GT(built, 40);
  x11::setX11BandShare(**layer, 0.85);
  XWarpPointer(d, None, root, 0, 0, 0, 0, 10, 1150);
  XDestroyWindow(d, mover);
  XDestroyWindow(d, canvasA);
  XDestroyWindow(d, canvasB);
  XFreeGC(d, gc);
  XSync(d, False);
}

class X11InputTest : public X11Test {
 protected:
  void SetUp() override {
    X11Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The window covers all of A and listens for buttons and keys. Focus goes to it, and drain()
    // throws away setup events so each test sees only what it injects.
    win_ = solidWindow(d, 1600, 0, 800, 600, 0x404040,
                       ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask);
    XSync(d, False);
    XSetInputFocus(d, win_, RevertToPointerRoot, CurrentTime);
    drain(d);
  }
  void TearDown() override {
    if (win_) {
      XDestroyWindow(d, win_);
      XSync(d, False);
    }
    X11Test::TearDown();
  }
  Window win_ = 0;
};

TEST_F(X11InputTest, ClicksLandAtTheirRootCoordinates) {
  // X numbers left 1, middle 2, right 3. "click" gives a press and a release at one point, while
  // down and up report their own coordinates.
  ASSERT_TRUE(desk_->injectMouse({1700, 200, "left", "click", 0}));
  ASSERT_TRUE(desk_->injectMouse({1750, 250, "right", "down", 0}));
  ASSERT_TRUE(desk_->injectMouse({1760, 260, "right", "up", 0}));
  ASSERT_TRUE(desk_->injectMouse({2000, 500, "middle", "click", 0}));
  std::vector<std::string> seen;
  for (auto& e : drain(d)) {
    if (e.type == ButtonPress || e.type == ButtonRelease) {
      seen.push_back((e.type == ButtonPress ? "press " : "release ") + std::to_string(e.xbutton.button) + " " +
                     std::to_string(e.xbutton.x_root) + "," + std::to_string(e.xbutton.y_root));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"press 1 1700,200", "release 1 1700,200", "press 3 1750,250",
                                            "release 3 1760,260", "press 2 2000,500", "release 2 2000,500"}));
}

TEST_F(X11InputTest, ScrollIsOneWheelClickPerLine) {
  ASSERT_TRUE(desk_->injectMouse({1700, 200, "left", "move", 0}));
  // -3 gives three presses of button 5 and 2 gives two presses of button 4, hence "555" followed
  // by "44". Only presses are counted.
  ASSERT_TRUE(desk_->injectMouse({0, 0, "left", "scroll", -3}));
  ASSERT_TRUE(desk_->injectMouse({0, 0, "left", "scroll", 2}));
  std::string seen;
  for (auto& e : drain(d)) {
    if (e.type == ButtonPress) seen += std::to_string(e.xbutton.button);
  }
  EXPECT_EQ(seen, "55544");
}

TEST_F(X11InputTest, KeysArriveAsTyped) {
  ASSERT_TRUE(desk_->injectMouse({1700, 200, "left", "move", 0}));
  // Characters outside the layout arrive as Unicode keysyms, 0x01000000 ORed with the code point.
  // é arrives as its own Latin-1 keysym.
  const char* keys[] = {"Enter", "a", "A", "@", "-", "tab", "\u00e9", "\u0416", "\u20ac", "Z", "F5"};
  for (const char* k : keys) ASSERT_TRUE(desk_->injectKey({k, "press", ""})) << k;
  std::vector<KeySym> seen;
  for (auto& e : drain(d, 300)) {
    if (e.type == MappingNotify) {
      // Spare keycodes are bound on the fly. Refreshing on MappingNotify lets XLookupString see
      // the new bindings.
      XRefreshKeyboardMapping(&e.xmapping);
    } else if (e.type == KeyPress) {
      char buf[16];
      KeySym ks = NoSymbol;
      XLookupString(&e.xkey, buf, sizeof buf, &ks, nullptr);
      // Shift presses added for "A", "@" and the like are left out so that only the typed
      // characters are compared.
      if (ks != XK_Shift_L) seen.push_back(ks);
    }
  }
  EXPECT_EQ(seen, (std::vector<KeySym>{XK_Return, XK_a, XK_A, XK_at, XK_minus, XK_Tab, XK_eacute, 0x1000416, 0x10020ac,
                                       XK_Z, XK_F5}));
}

TEST_F(X11InputTest, KeysArriveAsTypedWhileAnotherLayoutIsActive) {
  PONTIS_REQUIRE(!findProgram("setxkbmap").empty(), "setxkbmap is not installed");
  // Adds a second group and locks it, so the active layout is the Cyrillic one while keys are
  // injected.
  ASSERT_EQ(xvfb->sh("setxkbmap -layout us,ru"), 0);
  XkbLockGroup(d, XkbUseCoreKbd, 1);
  XSync(d, False);
  drain(d);
  ASSERT_TRUE(desk_->injectMouse({1700, 200, "left", "move", 0}));
  for (const char* k : {"a", "Q", "1", "\u0436", "\u0416", "Enter"})
    ASSERT_TRUE(desk_->injectKey({k, "press", ""})) << k;
  std::vector<KeySym> seen;
  for (auto& e : drain(d, 300)) {
    if (e.type == MappingNotify) {
      XRefreshKeyboardMapping(&e.xmapping);
    } else if (e.type == KeyPress) {
      char buf[16];
      KeySym ks = NoSymbol;
      XLookupString(&e.xkey, buf, sizeof buf, &ks, nullptr);
      if (ks != XK_Shift_L) seen.push_back(ks);
    }
  }
  // The layout is restored before the assertion, so a failure does not leave the us,ru layout for
  // later tests.
  XkbLockGroup(d, XkbUseCoreKbd, 0);
  xvfb->sh("setxkbmap -layout us");
  XSync(d, False);
  // Latin keys come out Latin although the Cyrillic group is active; the
  // Cyrillic characters arrive as their Unicode keysyms.
  EXPECT_EQ(seen, (std::vector<KeySym>{XK_a, XK_Q, XK_1, 0x1000436, 0x1000416, XK_Return}));
}

TEST_F(X11InputTest, ReleaseKeysLetsGoOfHeldKeysAndButtons) {
  ASSERT_TRUE(desk_->injectMouse({1700, 200, "left", "move", 0}));
  ASSERT_TRUE(desk_->injectKey({"ctrl", "down", ""}));
  ASSERT_TRUE(desk_->injectKey({"Q", "down", ""}));
  ASSERT_TRUE(desk_->injectMouse({1700, 200, "left", "down", 0}));
  drain(d);
  // Injected "Q" brought its own Shift, so three keys and one button are held here.
  desk_->releaseKeys();
  int keyReleases = 0, buttonReleases = 0;
  for (auto& e : drain(d)) {
    keyReleases += e.type == KeyRelease;
    buttonReleases += e.type == ButtonRelease;
  }
  EXPECT_EQ(keyReleases, 3);  // q, the Shift added for it, ctrl
  EXPECT_EQ(buttonReleases, 1);
}

// Characters off the layout borrow spare keycodes. A worker killed without
// cleanup leaves its bindings behind: the next one must take them back, and
// when no keycode is left an injection must fail rather than pass for typed.
TEST(X11SpareKeycodeTest, BindingsOfAKilledWorkerAreReusedAndAnEmptyPoolIsAnError) {
  PONTIS_REQUIRE(!findProgram("Xvfb").empty(), "Xvfb is not installed");
  Xvfb x;
  ASSERT_TRUE(x.start("640x480x24")) << "Xvfb did not start";
  ::Display* d = XOpenDisplay(x.name().c_str());
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  int minKc = 0, maxKc = 0;
  XDisplayKeycodes(d, &minKc, &maxKc);
  // The keycode of every keysym, and which keycodes carry nothing.
  auto keymap = [&] {
    int per = 0;
    KeySym* m = XGetKeyboardMapping(d, KeyCode(minKc), maxKc - minKc + 1, &per);
    std::map<KeySym, std::set<int>> codes;
    std::set<int> empty;
    for (int k = minKc; k <= maxKc; k++) {
      bool none = true;
      for (int j = 0; j < per; j++) {
        const KeySym ks = m[(k - minKc) * per + j];
        if (ks != NoSymbol) codes[ks].insert(k), none = false;
      }
      if (none) empty.insert(k);
    }
    XFree(m);
    return std::pair(codes, empty);
  };
  // Counts top-level windows. The wait below uses this count to tell when the killed worker's
  // connection is gone.
  auto rootChildren = [&] {
    Window r = 0, p = 0, *kids = nullptr;
    unsigned n = 0;
    XQueryTree(d, root, &r, &p, &kids, &n);
    if (kids) XFree(kids);
    return n;
  };
  const unsigned childrenBefore = rootChildren();

  // Sixteen Cyrillic letters fill the pool; then the worker is killed.
  const std::string cyrillic = "абвгдежзийклмноп";
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  // The child is this binary run again through /proc/self/exe. With these variables set,
  // kKilledTypist takes over before any test.
  env.push_back("PONTIS_X11_KILLED_TYPIST=" + x.name());
  env.push_back("PONTIS_X11_TYPE=" + cyrillic);
  std::vector<char*> envp, argv{const_cast<char*>("x11_test"), nullptr};
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "typist status " << status;
  // The server has let go of the dead connection once its window is gone.
  for (auto until = std::chrono::steady_clock::now() + 5s; rootChildren() != childrenBefore;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the killed worker's window stayed";
    std::this_thread::sleep_for(20ms);
  }

  auto [codes, empty] = keymap();
  std::set<int> leftover;
  // Each of these letters is two bytes long, so i steps by 2. Each one must sit on exactly one
  // keycode, and the 16 distinct keycodes form the leftover pool.
  for (size_t i = 0; i < cyrillic.size(); i += 2) {
    const auto ks = KeySym(0x01000000 | core::decodeRune(cyrillic, i).rune);
    ASSERT_EQ(codes[ks].size(), 1u) << "letter " << i / 2 << " was bound";
    leftover.insert(*codes[ks].begin());
  }
  ASSERT_EQ(leftover.size(), 16u);
  // Some other program takes the keycodes that are still free.
  for (int k : empty) {
    // Two F30 keysyms on every free keycode leave only the dead worker's 16 keycodes to reclaim.
    KeySym junk[2] = {XK_F30, XK_F30};
    XChangeKeyboardMapping(d, k, 2, junk, 1);
  }
  XSync(d, False);
  ASSERT_TRUE(keymap().second.empty());

  // The next worker types characters off the layout through the leftovers.
  Window win = solidWindow(d, 0, 0, 640, 480, 0x404040, KeyPressMask);
  XSync(d, False);
  XSetInputFocus(d, win, RevertToPointerRoot, CurrentTime);
  drain(d);
  auto next = x11::makeX11OsLayer(x.name());
  const std::string greek = "αβγδεζηθικλμνξο";
  // One letter that is still bound plus the 15 Greek letters makes 16, exactly the leftover pool.
  std::vector<KeySym> want{0x1000430};  // а: still bound from before
  ASSERT_TRUE(injectKey(*next, {"а", "press", ""}));
  for (size_t i = 0; i < greek.size(); i += 2) {
    const auto r = core::decodeRune(greek, i).rune;
    ASSERT_TRUE(injectKey(*next, {greek.substr(i, 2), "press", ""})) << "greek letter " << i / 2;
    want.push_back(0x01000000 | r);
  }
  std::vector<KeySym> seen;
  for (auto& e : drain(d, 300)) {
    if (e.type == MappingNotify) {
      XRefreshKeyboardMapping(&e.xmapping);
    } else if (e.type == KeyPress) {
      char buf[16];
      KeySym ks = NoSymbol;
      XLookupString(&e.xkey, buf, sizeof buf, &ks, nullptr);
      seen.push_back(ks);
    }
  }
  EXPECT_EQ(seen, want);
  std::tie(codes, empty) = keymap();
  // Every typed keysym must be on a single keycode taken from the dead worker's set.
  for (KeySym ks : want) {
    ASSERT_EQ(codes[ks].size(), 1u) << std::hex << ks;
    EXPECT_TRUE(leftover.count(*codes[ks].begin())) << std::hex << ks << " on a keycode of the killed worker";
  }

  // A third layer finds every keycode taken, by the live worker or by others.
  auto third = x11::makeX11OsLayer(x.name());
  // The live worker holds all 16 leftovers, so there is nowhere to bind a new character. Keys
  // already in the layout still work.
  auto st = injectKey(*third, {"ω", "press", ""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no spare keycode for \"ω\"");
  EXPECT_TRUE(injectKey(*third, {"q", "press", ""})) << "keys of the layout still work";

  // Both layers are released while the server and the test connection are still up.
  third.reset();
  next.reset();
  XDestroyWindow(d, win);
  XCloseDisplay(d);
}

TEST(X11LostServerTest, CaptureFailsInsteadOfEndingTheProcess) {
  Xvfb x;
  PONTIS_REQUIRE(!findProgram("Xvfb").empty(), "Xvfb is not installed");
  ASSERT_TRUE(x.start("640x480x24")) << "Xvfb did not start";
  auto layer = x11::makeX11OsLayer(x.name());
  auto desk = std::make_shared<Desktop>(layer);
  auto before = desk->captureScreenJpegScaledTimedOpt(60, 0, 0, false);
  ASSERT_TRUE(before.err);
  // Kills the server under a live layer. The process must survive, and only captures report the
  // failure.
  x.stop();
  auto after = desk->captureScreenJpegScaledTimedOpt(60, 0, 0, false);
  ASSERT_FALSE(after.err);
  EXPECT_EQ(after.err.error().message(), "macOS capture failed (rc=1)");
  EXPECT_TRUE(desk->injectKey({"a", "press", ""}));
  // With no server, the list falls back to the single entry "Display 1" with no size.
  auto list = desk->enumerateDisplays();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].label, "Display 1");
}

TEST(X11ScaleTest, ScaledSizesOfRealMonitors) {
  PONTIS_REQUIRE(!findProgram("Xvfb").empty(), "Xvfb is not installed");
  Xvfb x;
  ASSERT_TRUE(x.start("2880x1800x24")) << "Xvfb did not start";
  x.sh("xrandr --setmonitor '*BIG' 2880/760x1800/470+0+0 screen >/dev/null 2>&1");
  x.sh("xrandr --setmonitor TINY 3/1x1/1+100+100 none >/dev/null 2>&1");
  auto desk = std::make_shared<Desktop>(x11::makeX11OsLayer(x.name()));
  const auto list = desk->enumerateDisplays();
  ASSERT_EQ(list.size(), 2u);
  ASSERT_EQ(list[1].w, 3);
  struct Case {
    int id, maxWidth, wantW, wantH;
  } cases[] = {{0, 1280, 1280, 800}, {0, 4000, 2880, 1800}, {1, 2, 2, 1}, {1, 3, 3, 1}};
  for (bool fast : {false, true}) {
    desk->setFastScaling(fast);
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "id " << c.id << " max " << c.maxWidth << " fast " << fast);
      auto cap = desk->captureScreenJpegScaledTimedOpt(60, c.id, c.maxWidth, false);
      ASSERT_TRUE(cap.err) << cap.err.error().message();
      auto d = decodeJpeg(cap.jpeg);
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.width, c.wantW);
      EXPECT_EQ(d.height, c.wantH);
    }
  }
  desk->setFastScaling(false);
}

TEST(X11TcpTest, NetworkConnectionCapturesWithoutSharedMemory) {
  PONTIS_REQUIRE(!findProgram("Xvfb").empty(), "Xvfb is not installed");
  Xvfb x;
  ASSERT_TRUE(x.start("320x240x24", true)) << "Xvfb did not start";
  // A host before the display number makes the connection go over TCP. The fast path then returns
  // 1, since shared memory is unavailable over the network.
  auto layer = x11::makeX11OsLayer("127.0.0.1" + x.name());
  OsFrame f;
  EXPECT_EQ(layer->pontisCaptureFast(-1, -1, 0, 0, f), 1);
  // With position -1,-1 and size 0, the fallback returned the whole 320-wide screen.
  ASSERT_EQ(layer->pontisCaptureFallback(-1, -1, 0, 0, f), 0);
  EXPECT_EQ(f.width, 320);
  auto desk = std::make_shared<Desktop>(layer);
  auto cap = desk->captureScreenJpegScaledTimedOpt(60, 0, 160, false);
  ASSERT_TRUE(cap.err);
  EXPECT_EQ(decodeJpeg(cap.jpeg).width, 160);
}

TEST(X11BadMonitorTest, MonitorOutsideTheScreenFailsOneCaptureOnly) {
  PONTIS_REQUIRE(!findProgram("Xvfb").empty(), "Xvfb is not installed");
  Xvfb x;
  ASSERT_TRUE(x.start("640x480x24")) << "Xvfb did not start";
  x.sh("xrandr --setmonitor '*P' 640/170x480/130+0+0 screen >/dev/null 2>&1");
  // OUT reaches x 900 and y 600, past the 640×480 screen. Its capture fails, and the next two
  // captures of the primary must still succeed.
  x.sh("xrandr --setmonitor OUT 400/100x300/80+500+300 none >/dev/null 2>&1");  // reaches past the screen
  auto desk = std::make_shared<Desktop>(x11::makeX11OsLayer(x.name()));
  ASSERT_EQ(desk->enumerateDisplays().size(), 2u);
  auto bad = desk->captureScreenJpegScaledTimedOpt(60, 1, 0, false);
  ASSERT_FALSE(bad.err);
  EXPECT_EQ(bad.err.error().message(), "macOS capture failed (rc=1)");
  auto good = desk->captureScreenJpegScaledTimedOpt(60, 0, 0, false);
  EXPECT_TRUE(good.err);
  auto again = desk->captureScreenJpegScaledTimedOpt(60, 0, 0, false);
  EXPECT_TRUE(again.err);
  EXPECT_EQ(decodeJpeg(again.jpeg).width, 640);
}

TEST(X11NoServerTest, NoDisplayGivesTheFallbackEntryAndFailedCaptures) {
  // No server is expected on :399. Displays fall back to one entry, captures fail, and the
  // injected click still reports true.
  auto desk = std::make_shared<Desktop>(x11::makeX11OsLayer(":399"));
  EXPECT_EQ(desk->enumerateDisplays().size(), 1u);
  EXPECT_FALSE(desk->captureScreenJpegScaledTimedOpt(60, 0, 0, false).err);
  EXPECT_TRUE(desk->injectMouse({1, 1, "left", "click", 0}));
}

}  // namespace
}  // namespace pontis::platform
