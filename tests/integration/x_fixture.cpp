// Test fixture on an X display: defines two side-by-side RandR monitors, fills
// each with a known two-colour pattern in one full-screen window that takes
// the keyboard focus, and reports key and button presses on standard output:
//   ready
//   key <text> <keysym name>
//   button <n> <root x> <root y> <wall-clock ms>
// "x_fixture plain" does the same on the screen as it is, without monitors.
// "x_fixture animate" instead repaints the screen with moving blocks forever and
// keeps the wall-clock time in milliseconds, 44 bits, as black and white
// 32-pixel squares along the top edge (most significant bit first), so a viewer
// can tell how old the picture it shows is.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void setMonitor(Display* d, const char* name, int x, int y, int w, int h, bool primary, RROutput output) {
  XRRMonitorInfo* mi = XRRAllocateMonitor(d, output == None ? 0 : 1);
  if (output != None) mi->outputs[0] = output;
  mi->name = XInternAtom(d, name, False);
  mi->x = x;
  mi->y = y;
  mi->width = w;
  mi->height = h;
  mi->mwidth = w * 254 / 960;
  mi->mheight = h * 254 / 960;
  mi->primary = primary;
  XRRSetMonitor(d, DefaultRootWindow(d), mi);
  XFree(mi);
}

unsigned long rgb(int r, int g, int b) { return (unsigned long)((r << 16) | (g << 8) | b); }

void fill(Display* d, Window w, GC gc, unsigned long c, int x, int y, int wd, int ht) {
  XSetForeground(d, gc, c);
  XFillRectangle(d, w, gc, x, y, wd, ht);
}

// Left monitor: red over green; right monitor: blue over yellow.
void paintPattern(Display* d, Window w, GC gc, int width, int height) {
  const int half = width / 2;
  fill(d, w, gc, rgb(230, 20, 20), 0, 0, half, height / 2);
  fill(d, w, gc, rgb(20, 200, 20), 0, height / 2, half, height - height / 2);
  fill(d, w, gc, rgb(20, 20, 230), half, 0, width - half, height / 2);
  fill(d, w, gc, rgb(230, 230, 20), half, height / 2, width - half, height - height / 2);
}

double wallMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

constexpr int kClockBits = 44, kClockSquare = 32;

void paintClock(Display* d, Window w, GC gc) {
  const auto now = static_cast<unsigned long long>(wallMs());
  for (int i = 0; i < kClockBits; ++i) {
    const bool one = (now >> (kClockBits - 1 - i)) & 1;
    fill(d, w, gc, one ? rgb(255, 255, 255) : rgb(0, 0, 0), i * kClockSquare, 0, kClockSquare, kClockSquare);
  }
}

int animate(Display* d, Window w, GC gc, int width, int height) {
  for (unsigned long t = 0;; ++t) {
    // The scene moves 30 times a second; the clock is repainted every 2 ms.
    if (t % 16 == 0) {
      const unsigned long s = t / 16;
      fill(d, w, gc, rgb(int(s * 7 % 256), int(s * 3 % 256), 128), 0, kClockSquare, width, height - kClockSquare);
      for (int i = 0; i < 12; ++i) {
        const int x = int((s * 23 + i * 157) % unsigned(width - 120));
        const int y = kClockSquare + int((s * 11 + i * 97) % unsigned(height - 120));
        fill(d, w, gc, rgb(i * 20, 255 - i * 20, int(s % 256)), x, y, 120, 80);
      }
    }
    paintClock(d, w, gc);
    XSync(d, False);
    struct timespec ts {
      0, 2'000'000
    };
    nanosleep(&ts, nullptr);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool anim = mode == "animate";
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "x_fixture: cannot open display\n");
    return 1;
  }
  const int scr = DefaultScreen(d);
  const int width = DisplayWidth(d, scr), height = DisplayHeight(d, scr);
  if (mode.empty()) {
    // The left monitor takes the screen's output, which retires the server's
    // automatic whole-screen monitor; the right one has no output.
    RROutput out = None;
    if (XRRScreenResources* res = XRRGetScreenResources(d, DefaultRootWindow(d))) {
      if (res->noutput > 0) out = res->outputs[0];
      XRRFreeScreenResources(res);
    }
    setMonitor(d, "left", 0, 0, width / 2, height, true, out);
    setMonitor(d, "right", width / 2, 0, width - width / 2, height, false, None);
  }
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = rgb(0, 0, 0);
  a.event_mask = ExposureMask | KeyPressMask | ButtonPressMask;
  Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, width, height, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapRaised(d, w);
  GC gc = XCreateGC(d, w, 0, nullptr);
  XSync(d, False);
  if (anim) return animate(d, w, gc, width, height);

  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  paintPattern(d, w, gc, width, height);
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);

  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == Expose) {
      paintPattern(d, w, gc, width, height);
    } else if (ev.type == KeyPress) {
      char text[32] = {};
      KeySym ks = 0;
      const int n = XLookupString(&ev.xkey, text, sizeof(text) - 1, &ks, nullptr);
      const char* name = XKeysymToString(ks);
      std::printf("key %s %s\n", n > 0 && text[0] > ' ' ? text : "-", name ? name : "?");
    } else if (ev.type == ButtonPress) {
      std::printf("button %u %d %d %.3f\n", ev.xbutton.button, ev.xbutton.x_root, ev.xbutton.y_root, wallMs());
    }
    std::fflush(stdout);
  }
}
