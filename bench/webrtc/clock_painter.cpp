// Paints a moving scene on an X display with the wall-clock time (ms, low 32
// bits) as a row of black and white 32-pixel blocks at the top left, so a viewer
// can tell how old each frame it shows is.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <thread>

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const int scr = DefaultScreen(d);
  const Window root = RootWindow(d, scr);
  const int w = DisplayWidth(d, scr), h = DisplayHeight(d, scr);
  GC gc = XCreateGC(d, root, 0, nullptr);
  const unsigned long black = BlackPixel(d, scr), white = WhitePixel(d, scr);
  for (uint64_t tick = 0;; tick++) {
    XSetForeground(d, gc, 0x404850);
    XFillRectangle(d, root, gc, 0, 40, w, h - 40);
    for (int i = 0; i < 24; i++) {  // a few moving coloured boxes
      const int x = static_cast<int>((tick * (3 + i) + i * 97) % static_cast<uint64_t>(w));
      const int y = 60 + (i * 53) % (h - 160);
      XSetForeground(d, gc, 0x203040 + 0x0a1b2c * static_cast<unsigned long>(i));
      XFillRectangle(d, root, gc, x, y, 120, 80);
    }
    const auto ms = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    for (int b = 0; b < 32; b++) {
      XSetForeground(d, gc, (ms >> (31 - b)) & 1 ? white : black);
      XFillRectangle(d, root, gc, b * 32, 0, 32, 32);
    }
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
  }
}
