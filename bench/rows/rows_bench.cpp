// Two roles for compare.py, on a 1920×1080 X display:
//   rows_bench --display :N --animate SCENE [--fps 30]
//     draws SCENE until killed: "pattern" (a video test pattern: colour bars,
//     a playing video box and a counter, about 8 % of the pixels per step),
//     "terminal" (one character typed per step) or "video" (the whole screen
//     pans over a picture, every pixel changes).
//   rows_bench --display :N --capture --cache on|off [--width 1280] [--quality 60]
//              [--fps 15] [--seconds 8]
//     captures at the frame rate as the worker does and prints one line of
//     JSON: frames, CPU ms per frame (this process, over the window), median
//     bytes per frame, frames reused, the share of MCU rows encoded, what the
//     restart markers add to the bytes, and the stages' medians.
//   rows_bench --display :N --paired [--width 1280] [--quality 60] [--fps 15] [--seconds 8]
//     both pipelines (whole frames, changed rows) in one process, taking turns
//     frame about: the median thread CPU of a capture for each.
//   rows_bench --display :N --crossover
//     grab times with banded against whole-monitor grabs, by changed share.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/image.hpp"
#include "platform/row_encoder.hpp"
#include "platform/x11/x11_os_layer.hpp"

#include <X11/Xlib.h>  // last: its macros clash with the project's names
#include <X11/Xutil.h>

namespace {

using namespace pontis::platform;
using Clock = std::chrono::steady_clock;

constexpr int kW = 1920, kH = 1080;

double processCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// A photo-like picture of w × h with grain, as a server-side pixmap.
Pixmap photo(::Display* d, int w, int h, uint32_t seed) {
  const int scr = DefaultScreen(d);
  Pixmap pm = XCreatePixmap(d, DefaultRootWindow(d), unsigned(w), unsigned(h), unsigned(DefaultDepth(d, scr)));
  XImage* img = XCreateImage(d, DefaultVisual(d, scr), unsigned(DefaultDepth(d, scr)), ZPixmap, 0, nullptr, unsigned(w),
                             unsigned(h), 32, 0);
  img->data = static_cast<char*>(std::malloc(size_t(img->bytes_per_line) * h));
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      seed = seed * 1664525u + 1013904223u;
      const int grain = int(seed >> 28) - 8;
      const double fx = x / 97.0, fy = y / 61.0;
      auto ch = [&](double v) { return uint32_t(std::clamp(int(v) + grain, 0, 255)); };
      XPutPixel(img, x, y,
                ch(128 + 100 * std::sin(fx + std::cos(fy))) << 16 | ch(120 + 90 * std::sin(fy * 1.3 + fx * 0.4)) << 8 |
                    ch(110 + 80 * std::cos(fx * 0.7 - fy)));
    }
  }
  GC gc = XCreateGC(d, pm, 0, nullptr);
  XPutImage(d, pm, gc, img, 0, 0, 0, 0, unsigned(w), unsigned(h));
  XFreeGC(d, gc);
  XDestroyImage(img);
  return pm;
}

Window fullScreenWindow(::Display* d, unsigned long bg) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = bg;
  Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, kW, kH, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(d, w);
  return w;
}

int animate(::Display* d, const std::string& scene, int fps) {
  const Window win = fullScreenWindow(d, scene == "terminal" ? 0x1e1e1e : 0x000000);
  GC gc = XCreateGC(d, win, 0, nullptr);
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 1500, 900);
  Pixmap pic = 0;
  if (scene == "pattern") {
    static const unsigned long bars[] = {0xc0c0c0, 0xc0c000, 0x00c0c0, 0x00c000, 0xc000c0, 0xc00000, 0x0000c0};
    for (int i = 0; i < 7; i++) {
      XSetForeground(d, gc, bars[i]);
      XFillRectangle(d, win, gc, i * kW / 7, 0, kW / 7 + 1, kH * 2 / 3);
    }
    for (int i = 0; i < 8; i++) {
      XSetForeground(d, gc, 0x202020 * i);
      XFillRectangle(d, win, gc, i * kW / 8, kH * 2 / 3, kW / 8 + 1, kH / 3);
    }
    pic = photo(d, 960, 648, 7);
  } else if (scene == "video") {
    pic = photo(d, kW * 2, kH * 2, 9);
  } else if (scene == "terminal") {
    const char* line = "drwxr-xr-x  2 pontis pontis  4096 Dec 16 23:45 src/platform/x11 -- capture, pointer, input";
    XSetForeground(d, gc, 0xd0d0d0);
    for (int y = 0; y < 70; y++) XDrawString(d, win, gc, 8, 20 + y * 15, line, int(std::strlen(line)));
  } else {
    std::fprintf(stderr, "unknown scene %s\n", scene.c_str());
    return 2;
  }
  XSync(d, False);
  const char* text =
      "$ make -j2 bench && ./build-bench/bench/rows/rows_bench --display :1 --capture --cache on --seconds 8 # ok ";
  const size_t textLen = std::strlen(text);
  const auto period = std::chrono::microseconds(1000000 / std::max(1, fps));
  auto next = Clock::now();
  for (long step = 0;; step++) {
    if (scene == "pattern") {
      // The video box pans over its picture; the counter ticks beside it.
      const int t = int(step % 240);
      XCopyArea(d, pic, win, gc, t * 2, (t * 3) % 324, 480, 324, 720, 240);
      char counter[32];
      std::snprintf(counter, sizeof counter, "%08ld", step);
      XSetForeground(d, gc, 0x000000);
      XFillRectangle(d, win, gc, 1300, 380, 120, 20);
      XSetForeground(d, gc, 0xffffff);
      XDrawString(d, win, gc, 1305, 395, counter, 8);
    } else if (scene == "terminal") {
      const long col = step % 150, line = (step / 150) % 70;
      if (col == 0) {  // a fresh line: the screen's content stays about the same over time
        XSetForeground(d, gc, 0x1e1e1e);
        XFillRectangle(d, win, gc, 0, 8 + int(line) * 15, kW, 15);
      }
      XSetForeground(d, gc, 0xd0d0d0);
      XDrawString(d, win, gc, 8 + int(col) * 12, 20 + int(line) * 15, text + step % textLen, 1);
      XSetForeground(d, gc, (step / 8) % 2 ? 0x1e1e1e : 0xd0d0d0);  // the text cursor blinks
      XFillRectangle(d, win, gc, 8 + int(col + 1) * 12, 9 + int(line) * 15, 8, 14);
    } else {
      const int t = int(step % 600);
      XCopyArea(d, pic, win, gc, (t * 3) % kW, (t * 2) % kH, kW, kH, 0, 0);
    }
    XSync(d, False);
    next += period;
    std::this_thread::sleep_until(next);
  }
}

int capture(const std::string& display, bool cache, int width, int quality, int fps, double seconds) {
  Desktop desk(x11::makeX11OsLayer(display));
  desk.setRowCache(cache);
  std::string jpeg;
  CaptureTiming t;
  for (int i = 0; i < 5; i++) (void)desk.captureScreenJpegScaledTimedOpt(quality, 0, width, true, jpeg, t);
  const auto period = std::chrono::microseconds(1000000 / std::max(1, fps));
  std::vector<double> bytes, grab, resize, encode;
  int frames = 0, reused = 0;
  double rows = 0, total = 0;
  const double cpu0 = processCpuMs();
  const auto start = Clock::now();
  auto next = start;
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    auto st = desk.captureScreenJpegScaledTimedOpt(quality, 0, width, true, jpeg, t);
    if (!st) {
      std::fprintf(stderr, "capture failed: %s\n", st.error().message().c_str());
      return 1;
    }
    frames++;
    reused += t.skipped;
    bytes.push_back(double(jpeg.size()));
    grab.push_back(std::chrono::duration<double, std::milli>(t.grab).count());
    resize.push_back(std::chrono::duration<double, std::milli>(t.resize).count());
    encode.push_back(std::chrono::duration<double, std::milli>(t.jpeg).count());
    const auto [encoded, of] = desk.lastEncodedRows();
    rows += encoded, total += of;
    next += period;
    std::this_thread::sleep_until(next);
  }
  const double cpu = processCpuMs() - cpu0;
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  // What the restart markers cost: the same grabbed pictures encoded with and
  // without them (median of the size ratios).
  std::vector<double> ratio;
  OsFrame f;
  for (int i = 0; i < 7 && desk.os().pontisCaptureFast(-1, -1, 0, 0, f) == 0; i++) {
    std::vector<uint8_t> copy(f.pixels, f.pixels + size_t(f.stride) * f.height);
    detail::Encoder plain;
    detail::RowEncoder marked;
    detail::RowEncoder::Times times;
    std::string a, b;
    std::chrono::nanoseconds r{}, j{};
    if (plain.encodeFrame(copy.data(), f.width, f.height, f.stride, width, false, quality, a, r, j) &&
        marked.encodeAll(copy.data(), f.width, f.height, f.stride, width, false, quality, b, times)) {
      ratio.push_back(double(b.size()) / double(a.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(70));
  }
  std::printf(
      "{\"frames\": %d, \"cpuMsPerFrame\": %.3f, \"bytesPerFrame\": %.0f, \"reused\": %d, \"rowShare\": %.3f, "
      "\"markerRatio\": %.4f, \"grabMs\": %.3f, \"resizeMs\": %.3f, \"jpegMs\": %.3f}\n",
      frames, cpu / std::max(1, frames), median(bytes), reused, total > 0 ? rows / total : 1.0, median(ratio),
      median(grab), median(resize), median(encode));
  return 0;
}

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Both pipelines in one process, frame about, each on its own connection:
// the CPU of each capture call (this thread), as medians, so that both see
// the same screen and the same load of the machine.
int paired(const std::string& display, int width, int quality, int fps, double seconds) {
  Desktop before(x11::makeX11OsLayer(display)), after(x11::makeX11OsLayer(display));
  before.setRowCache(false);
  std::string jpeg;
  CaptureTiming t;
  std::vector<double> cpu[2];
  const auto period = std::chrono::microseconds(1000000 / std::max(1, fps) / 2);
  const auto start = Clock::now();
  auto next = start;
  for (int i = 0; Clock::now() - start < std::chrono::duration<double>(seconds); i++) {
    Desktop& desk = i % 2 ? after : before;
    const double c0 = threadCpuMs();
    auto st = desk.captureScreenJpegScaledTimedOpt(quality, 0, width, true, jpeg, t);
    const double c1 = threadCpuMs();
    if (!st) {
      std::fprintf(stderr, "capture failed: %s\n", st.error().message().c_str());
      return 1;
    }
    if (i >= 10) cpu[i % 2].push_back(c1 - c0);
    next += period;
    std::this_thread::sleep_until(next);
  }
  for (auto& v : cpu) std::sort(v.begin(), v.end());
  std::printf("{\"frames\": %zu, \"beforeMs\": %.3f, \"afterMs\": %.3f}\n", cpu[1].size(), cpu[0][cpu[0].size() / 2],
              cpu[1][cpu[1].size() / 2]);
  return 0;
}

// Where grabbing only the changed rows stops paying: for bands of a growing
// share of the rows (in one or in four places), the grab stage's median with
// banded grabs against whole-monitor grabs.
int crossover(const std::string& display, ::Display* d) {
  const Window win = fullScreenWindow(d, 0x404040);
  GC gc = XCreateGC(d, win, 0, nullptr);
  XSync(d, False);
  auto layer = x11::makeX11OsLayer(display);
  Desktop desk(layer);
  std::string jpeg;
  CaptureTiming t;
  std::printf("| %-14s | %6s | %11s | %10s | %5s |\n", "changed rows", "places", "banded ms", "whole ms", "ratio");
  std::printf("|%s|\n", std::string(60, '-').c_str());
  for (int places : {1, 4}) {
    for (double share : {0.01, 0.03, 0.05, 0.1, 0.2, 0.3, 0.5, 0.7, 0.9}) {
      // The two kinds alternate, so both see the same load of the machine.
      std::vector<double> grab[2];
      for (int i = 0; i < 90; i++) {
        const int banded = i & 1;
        x11::setX11BandShare(*layer, banded ? 100.0 : 0.0);
        const int rows = std::max(1, int(kH * share / places));
        for (int p = 0; p < places; p++) {
          XSetForeground(d, gc, (i & 2) ? 0xa0a0a0 : 0x606060);
          XFillRectangle(d, win, gc, 0, p * kH / places, kW, unsigned(rows));
        }
        XSync(d, False);
        (void)desk.captureScreenJpegScaledTimedOpt(60, 0, 1280, true, jpeg, t);
        if (i >= 10) grab[banded].push_back(std::chrono::duration<double, std::milli>(t.grab).count());
      }
      double med[2];
      for (int k = 0; k < 2; k++) {
        std::sort(grab[k].begin(), grab[k].end());
        med[k] = grab[k][grab[k].size() / 2];
      }
      std::printf("| %12.0f %% | %6d | %11.3f | %10.3f | %5.2f |\n", share * 100, places, med[1], med[0],
                  med[1] / med[0]);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string display, scene, cache = "on";
  bool doCapture = false, doCrossover = false, doPaired = false;
  int fps = -1, width = 1280, quality = 60;
  double seconds = 8;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--display") {
      display = next();
    } else if (a == "--animate") {
      scene = next();
    } else if (a == "--paired") {
      doPaired = true;
    } else if (a == "--crossover") {
      doCrossover = true;
    } else if (a == "--capture") {
      doCapture = true;
    } else if (a == "--cache") {
      cache = next();
    } else if (a == "--fps") {
      fps = std::atoi(next().c_str());
    } else if (a == "--width") {
      width = std::atoi(next().c_str());
    } else if (a == "--quality") {
      quality = std::atoi(next().c_str());
    } else if (a == "--seconds") {
      seconds = std::atof(next().c_str());
    } else {
      std::fprintf(stderr, "usage: see the top of rows_bench.cpp\n");
      return 2;
    }
  }
  if (doPaired) return paired(display, width, quality, fps > 0 ? fps : 15, seconds);
  if (doCapture) return capture(display, cache == "on", width, quality, fps > 0 ? fps : 15, seconds);
  if (scene.empty() && !doCrossover) {
    std::fprintf(stderr, "give --animate SCENE or --capture\n");
    return 2;
  }
  ::Display* d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!d) {
    std::fprintf(stderr, "cannot open display %s\n", display.c_str());
    return 1;
  }
  if (doCrossover) return crossover(display, d);
  return animate(d, scene, fps > 0 ? fps : 30);
}
