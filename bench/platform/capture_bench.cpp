// The capture pipeline (grab → pointer → scale → JPEG) on a 1920×1080 monitor
// with mixed content, per stage and end to end, beside ffmpeg doing the same job.
// Usage: platform_capture_bench --display :N [--frames 200] [--no-ffmpeg]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/image.hpp"
#include "platform/x11/x11_os_layer.hpp"

#include <X11/Xlib.h>  // last: its macros clash with the project's names
#include <X11/Xutil.h>

// Passed to posix_spawnp so that ffmpeg inherits this process's environment.
extern char** environ;

// Counting allocator: every malloc family call while counting is on.
namespace {
// gCounting switches counting on and off; each measurement zeroes gAllocs before it turns counting
// on and reads it after turning counting off.
std::atomic<bool> gCounting{false};
std::atomic<long> gAllocs{0};
}  // namespace
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
// Replaces malloc, calloc and realloc for the whole process and forwards each to glibc's own entry
// point; a call from any thread while gCounting is set adds one.
void* malloc(size_t n) {
  if (gCounting.load(std::memory_order_relaxed)) gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  if (gCounting.load(std::memory_order_relaxed)) gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  if (gCounting.load(std::memory_order_relaxed)) gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
// Frees pass straight through uncounted, so the figures count acquisitions only.
void free(void* p) { __libc_free(p); }
}

namespace {

using namespace pontis::platform;
using Ms = std::chrono::duration<double, std::milli>;

// CPU time of the calling thread alone, in milliseconds, so work done by other threads or by the X
// server is left out.
double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Sorts its own copy and takes the element at size/2, which is the upper middle for an even count:
// {1,2,3,4} gives 3. An empty vector gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The full-screen window that carries the desktop picture.
Window gDesktop = 0;

// A desktop-like picture: a photo-like area, flat panels and lines of text.
void drawDesktop(::Display* d) {
  const int w = 1920, h = 1080;
  const int scr = DefaultScreen(d);
  Pixmap pm = XCreatePixmap(d, DefaultRootWindow(d), w, h, unsigned(DefaultDepth(d, scr)));
  XImage* img =
      XCreateImage(d, DefaultVisual(d, scr), unsigned(DefaultDepth(d, scr)), ZPixmap, 0, nullptr, w, h, 32, 0);
  // The image is created without pixel data and then given a buffer of bytes_per_line × h, which
  // XDestroyImage releases together with the image.
  img->data = static_cast<char*>(std::malloc(size_t(img->bytes_per_line) * h));
  uint32_t seed = 12345;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint32_t px;
      if (y < 40) {
        px = 0x2b2b2b;  // top bar
      } else if (x < 260) {
        px = 0xe8e8e8;  // side panel
      } else if (x < 1200 && y < 760) {
        // Photo-like: smooth shapes with grain.
        seed = seed * 1664525u + 1013904223u;
        const int grain = int(seed >> 28) - 8;
        const double fx = x / 97.0, fy = y / 61.0;
        auto ch = [&](double v) { return uint32_t(std::clamp(int(v) + grain, 0, 255)); };
        px = ch(128 + 100 * std::sin(fx + std::cos(fy))) << 16 | ch(120 + 90 * std::sin(fy * 1.3 + fx * 0.4)) << 8 |
             ch(110 + 80 * std::cos(fx * 0.7 - fy));
      } else {
        px = 0xffffff;  // document
      }
      XPutPixel(img, x, y, px);
    }
  }
  GC gc = XCreateGC(d, pm, 0, nullptr);
  XPutImage(d, pm, gc, img, 0, 0, 0, 0, w, h);
  XDestroyImage(img);
  XSetForeground(d, gc, 0x101010);
  const char* words = "The quick brown fox jumps over the lazy dog 0123456789 — session log, settings, files.";
  for (int y = 60; y < h - 10; y += 14) {
    XDrawString(d, pm, gc, 1210, y, words, int(std::strlen(words) - 4));
  }
  XSetForeground(d, gc, 0x303030);
  for (int y = 780; y < h - 10; y += 14) XDrawString(d, pm, gc, 270, y, words, int(std::strlen(words) - 4));
  XSetForeground(d, gc, 0x3060c0);
  XFillRectangle(d, pm, gc, 20, 100, 220, 36);  // a button
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixmap = pm;
  // With override_redirect no window manager moves or decorates the window, and with the pixmap as
  // its background the server repaints the picture itself whenever it is exposed.
  Window win = XCreateWindow(d, DefaultRootWindow(d), 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixmap, &a);
  XMapRaised(d, win);
  gDesktop = win;
  // Places the pointer at a fixed spot inside the photo-like area, so each capture has the same
  // pointer to draw.
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 700, 400);
  XFreeGC(d, gc);
  // Waits until the server has handled every request above, so the first capture sees the finished
  // desktop.
  XSync(d, False);
}

// One line of the results table: stage, wall and CPU medians in ms, allocation counts per frame,
// and bytes, which is the size of the last JPEG produced.
struct Row {
  std::string name;
  double grab = 0, cursor = 0, conversion = 0, resize = 0, jpeg = 0, wall = 0, cpu = 0;
  double allocsPerFrame = 0;
  size_t bytes = 0;
  double pipelineAllocsPerFrame = 0;
};

// The desktop under measurement.
std::shared_ptr<Desktop> gDesk;

// Allocations of scaling and encoding alone, on one grabbed frame.
double pipelineAllocs(int maxWidth, bool fast) {
  OsFrame f;
  OsLayer* os = &gDesk->os();
  // Grabs one frame and copies its pixels, so the loops below time only scaling and encoding on
  // fixed input; -1 is returned when the grab fails.
  if (os->pontisCaptureFast(-1, -1, 0, 0, f) != 0) return -1;
  std::vector<uint8_t> frame(f.pixels, f.pixels + size_t(f.stride) * f.height);
  detail::Encoder enc;
  std::string out;
  std::chrono::nanoseconds r{}, j{};
  // Three uncounted encodes first let the encoder and the output string reach their steady sizes.
  for (int i = 0; i < 3; i++)
    (void)enc.encodeFrame(frame.data(), f.width, f.height, f.stride, maxWidth, fast, 55, out, r, j);
  gAllocs = 0;
  gCounting = true;
  for (int i = 0; i < 20; i++)
    (void)enc.encodeFrame(frame.data(), f.width, f.height, f.stride, maxWidth, fast, 55, out, r, j);
  gCounting = false;
  // The average over 20 encodes: 40 counted calls give 2.0.
  return double(gAllocs.load()) / 20;
}

// Allocations inside libjpeg-turbo alone (its per-image work pools).
double libjpegAllocs() {
  // A grey 1280×720 RGBA picture already at the target width, so this encode call does no scaling
  // and the count is mostly the encoder library's per-image work.
  std::vector<uint8_t> img(size_t(1280) * 720 * 4, 128);
  detail::Encoder enc;
  std::string out;
  (void)enc.encode(img.data(), 1280, 720, 1280 * 4, TJPF_RGBA, 55, out);
  gAllocs = 0;
  gCounting = true;
  for (int i = 0; i < 20; i++) (void)enc.encode(img.data(), 1280, 720, 1280 * 4, TJPF_RGBA, 55, out);
  gCounting = false;
  return double(gAllocs.load()) / 20;
}

// Draws a thin, alternating stripe down the monitor's right edge so that the
// next capture is a real grab and encode of every row (an unchanged monitor
// reuses its previous JPEG, and a small change is encoded again only in its rows).
::Display* gDisplay = nullptr;
// Does nothing until main has set gDisplay. Even and odd values of i paint white and black, so two
// frames in a row always differ.
void touchScreen(int i) {
  if (!gDisplay) return;
  const int screen = DefaultScreen(gDisplay);
  GC gc = DefaultGC(gDisplay, screen);
  XSetForeground(gDisplay, gc, (i & 1) ? 0xFFFFFF : 0x000000);
  // A 4-pixel stripe over x 1916 to 1919, the last columns of a 1920-wide monitor, drawn on the
  // desktop window when there is one.
  XFillRectangle(gDisplay, gDesktop ? gDesktop : RootWindow(gDisplay, screen), gc, 1916, 0, 4, 1080);
  XSync(gDisplay, False);
}

Row measure(const std::string& name, int maxWidth, bool fast, int frames, bool changing = true) {
  gDesk->setFastScaling(fast);
  std::string out;
  CaptureTiming t;
  // Ten captures before timing let buffers and the previous-frame state settle; counting is still
  // off here.
  for (int i = 0; i < 10; i++) (void)gDesk->captureScreenJpegScaledTimedOpt(55, 0, maxWidth, true, out, t);
  std::vector<double> grab, cursor, conversion, resize, jpeg, wall, cpu;
  gAllocs = 0;
  gCounting = true;
  for (int i = 0; i < frames; i++) {
    if (changing) {
      // Counting is paused around the drawing so Xlib's allocations for the stripe are not charged
      // to the capture.
      gCounting = false;
      touchScreen(i);
      gCounting = true;
    }
    const double c0 = threadCpuMs();
    const auto w0 = std::chrono::steady_clock::now();
    auto st = gDesk->captureScreenJpegScaledTimedOpt(55, 0, maxWidth, true, out, t);
    const auto w1 = std::chrono::steady_clock::now();
    const double c1 = threadCpuMs();
    if (!st) {
      // Counting stops before the error is printed so the exit path adds nothing to the count.
      gCounting = false;
      std::fprintf(stderr, "capture failed: %s\n", st.error().message().c_str());
      std::exit(1);
    }
    grab.push_back(Ms(t.grab).count());
    cursor.push_back(Ms(t.cursor).count());
    conversion.push_back(Ms(t.conversion).count());
    resize.push_back(Ms(t.resize).count());
    jpeg.push_back(Ms(t.jpeg).count());
    wall.push_back(Ms(w1 - w0).count());
    cpu.push_back(c1 - c0);
  }
  gCounting = false;
  // Puts scaling back to its default so the next measurement starts from the same state.
  gDesk->setFastScaling(false);
  // allocsPerFrame divides every allocation made during the timed loop by the frame count.
  Row r{name,
        median(grab),
        median(cursor),
        median(conversion),
        median(resize),
        median(jpeg),
        median(wall),
        median(cpu),
        double(gAllocs.load()) / frames,
        out.size()};
  // Runs after the figure above is stored, since pipelineAllocs zeroes gAllocs for its own count.
  r.pipelineAllocsPerFrame = pipelineAllocs(maxWidth, fast);
  return r;
}

struct Usage {
  double wall = 0, cpu = 0;
  bool ok = false;
};

// One ffmpeg run: wall time from spawn to reap, and the child's user plus system CPU as reported
// by wait4. ok holds only when the spawn worked and the exit status is 0; a failed spawn returns
// zeros with ok false.
Usage runFfmpeg(const std::string& display, const std::string& vf, int frames) {
  std::vector<std::string> args{"ffmpeg",
                                "-hide_banner",
                                "-nostdin",
                                "-loglevel",
                                "error",
                                "-f",
                                "x11grab",
                                "-framerate",
                                "1000",
                                "-video_size",
                                "1920x1080",
                                "-i",
                                display + "+0,0",
                                "-frames:v",
                                std::to_string(frames),
                                "-vf",
                                vf,
                                "-pix_fmt",
                                "yuvj420p",
                                "-fps_mode",
                                "passthrough",
                                "-q:v",
                                "5",
                                "-f",
                                "mjpeg",
                                "-y",
                                "/dev/null"};
  std::vector<char*> argv;
  // data() yields mutable char pointers into the strings, which stay alive in args until after the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only stdout goes to /dev/null; stderr stays open so ffmpeg's error-level messages still show.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const auto w0 = std::chrono::steady_clock::now();
  const int rc = posix_spawnp(&pid, "ffmpeg", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  Usage u;
  if (rc != 0) return u;
  int status = 0;
  rusage ru{};
  // Reaps the child and collects its resource usage in one call, so the CPU figure is ffmpeg's
  // alone.
  wait4(pid, &status, 0, &ru);
  u.wall = Ms(std::chrono::steady_clock::now() - w0).count();
  u.cpu = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  u.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return u;
}

// Per-frame cost from the slope between two frame counts, so start-up does not count.
Usage ffmpegPerFrame(const std::string& display, const std::string& vf) {
  std::vector<double> cpu, wall;
  for (int rep = 0; rep < 3; rep++) {
    // The difference between a 220-frame and a 20-frame run cancels fixed costs such as start-up
    // and opening the display: 900 ms against 300 ms of CPU gives (900 − 300) / 200 = 3 ms per
    // frame. One failed run fails the whole result.
    const Usage a = runFfmpeg(display, vf, 20), b = runFfmpeg(display, vf, 220);
    if (!a.ok || !b.ok) return {};
    cpu.push_back((b.cpu - a.cpu) / 200);
    wall.push_back((b.wall - a.wall) / 200);
  }
  // Wall and CPU are medians over the three repetitions, taken separately.
  return Usage{median(wall), median(cpu), true};
}

}  // namespace

int main(int argc, char** argv) {
  std::string display;
  int frames = 200;
  bool ffmpeg = true;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--display" && i + 1 < argc) {
      display = argv[++i];
    } else if (a == "--frames" && i + 1 < argc) {
      // Fewer than 10 frames are raised to 10.
      frames = std::max(10, std::atoi(argv[++i]));
    } else if (a == "--no-ffmpeg") {
      ffmpeg = false;
    } else {
      std::fprintf(stderr, "usage: %s --display :N [--frames N] [--no-ffmpeg]\n", argv[0]);
      return 2;
    }
  }
  ::Display* d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!d) {
    std::fprintf(stderr, "cannot open display %s\n", display.c_str());
    return 1;
  }
  // The desktop window is drawn and mapped before the capture layer is made, so every measurement
  // sees the same picture.
  drawDesktop(d);
  gDisplay = d;
  // Without --display, XOpenDisplay used the default; DisplayString names it so the capture layer
  // and ffmpeg open that same display.
  if (display.empty()) display = DisplayString(d);
  gDesk = std::make_shared<Desktop>(x11::makeX11OsLayer(display));

  // Later code reads rows[0] as the Catmull-Rom result, rows[1] as fast mode and rows[2] as full
  // size, so the order must hold. The last row passes changing = false, so nothing is drawn
  // between its captures.
  const Row rows[] = {
      measure("Catmull-Rom → 1280, q55", 1280, false, frames),
      measure("fast bilinear → 1280, q55", 1280, true, frames),
      measure("full size 1920, q55", 0, false, frames),
      measure("unchanged screen (reused)", 1280, false, frames, false),
  };
  std::printf("\nCapture pipeline, 1920×1080 mixed content, %d frames, medians in ms (thread CPU per frame)\n\n",
              frames);
  std::printf("| %-26s | %5s | %6s | %4s | %6s | %5s | %6s | %6s | %7s | %8s | %8s |\n", "mode", "grab", "cursor",
              "conv", "resize", "jpeg", "total", "CPU", "bytes", "allocs/f", "pipeline");
  std::printf("|%s|\n", std::string(118, '-').c_str());
  for (const auto& r : rows) {
    std::printf("| %-26s | %5.2f | %6.2f | %4.2f | %6.2f | %5.2f | %6.2f | %6.2f | %7zu | %8.2f | %8.2f |\n",
                r.name.c_str(), r.grab, r.cursor, r.conversion, r.resize, r.jpeg, r.wall, r.cpu, r.bytes,
                r.allocsPerFrame, r.pipelineAllocsPerFrame);
  }
  std::printf(
      "\nallocs/f counts every malloc in the process per frame (libX11 keeps small records per round\n"
      "trip: monitor list, image, pointer); pipeline counts scaling and encoding alone.\n");

  if (!ffmpeg) return 0;
  struct Ff {
    const char* name;
    const char* vf;
  } jobs[] = {
      {"ffmpeg bicubic(0,0.5) → 1280", "setpts=N/(30*TB),scale=1280:-1:flags=bicubic:param0=0:param1=0.5"},
      {"ffmpeg fast_bilinear → 1280", "setpts=N/(30*TB),scale=1280:-1:flags=fast_bilinear"},
      {"ffmpeg full size", "setpts=N/(30*TB)"},
  };
  Usage ff[3];
  std::printf("\nffmpeg x11grab → mjpeg, per frame from the slope between 20 and 220 frames (median of 3)\n\n");
  std::printf("| %-30s | %8s | %8s |\n", "job", "wall ms", "CPU ms");
  std::printf("|%s|\n", std::string(54, '-').c_str());
  for (int i = 0; i < 3; i++) {
    ff[i] = ffmpegPerFrame(display, jobs[i].vf);
    if (!ff[i].ok) {
      std::printf("| %-30s | %8s | %8s |\n", jobs[i].name, "failed", "-");
      continue;
    }
    std::printf("| %-30s | %8.2f | %8.2f |\n", jobs[i].name, ff[i].wall, ff[i].cpu);
  }
  // Goals are judged only when ffmpeg's first job succeeded, since every ratio below divides by
  // its CPU.
  if (!ff[0].ok) return 0;
  std::printf("\nGoals (CPU per frame against ffmpeg's Catmull-Rom job, %.2f ms)\n\n", ff[0].cpu);
  // Each goal is met when our CPU per frame is at most the given share of ffmpeg's: 1.5 ms against
  // 3 ms is 0.5×, meeting the 0.6× goal.
  auto verdict = [](bool ok) { return ok ? "met" : "NOT met"; };
  std::printf("- Catmull-Rom end to end %.2f ms = %.2f× ffmpeg (goal ≤ 0.6×): %s\n", rows[0].cpu,
              rows[0].cpu / ff[0].cpu, verdict(rows[0].cpu <= 0.6 * ff[0].cpu));
  std::printf("- fast mode end to end %.2f ms = %.2f× ffmpeg (goal ≤ 0.4×): %s\n", rows[1].cpu, rows[1].cpu / ff[0].cpu,
              verdict(rows[1].cpu <= 0.4 * ff[0].cpu));
  std::printf(
      "- full size end to end %.2f ms CPU (goal ≤ 6 ms): %s; wall %.2f ms (includes waiting for the X server "
      "and the scheduler)\n",
      rows[2].cpu, verdict(rows[2].cpu <= 6.0), rows[2].wall);
  const double lib = libjpegAllocs();
  double own = 0;
  // For each row, pipeline allocations minus the library's per-image count; the largest remainder
  // is reported and the goal holds only at zero or below, so 12.0 against 12.0 is met.
  for (const auto& r : rows) own = std::max(own, r.pipelineAllocsPerFrame - lib);
  std::printf(
      "- allocations per frame in the steady state by our code: %.2f: %s (libjpeg-turbo's own work pools: "
      "%.1f per image; libX11 reply records: %.1f)\n",
      own, verdict(own <= 0), lib, rows[0].allocsPerFrame - rows[0].pipelineAllocsPerFrame);
  return 0;
}
