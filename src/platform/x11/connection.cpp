#include "platform/x11/connection.hpp"

#include <mutex>

namespace pontis::platform::x11 {
namespace {

thread_local int tXerror = 0;

int onXError(::Display*, XErrorEvent* e) {
  if (tXerror == 0) tXerror = e->error_code ? e->error_code : -1;
  return 0;
}
int onIoError(::Display*) { return 0; }

void initXlibOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(onXError);
    XSetIOErrorHandler(onIoError);
  });
}

}  // namespace

int& threadXError() { return tXerror; }

Connection::Connection(std::string displayName, std::function<void()> onOpen, std::function<void()> onDrop)
    : name_(std::move(displayName)), onOpen_(std::move(onOpen)), onDrop_(std::move(onDrop)) {
  initXlibOnce();
}

Connection::~Connection() { close(); }

void Connection::onIoExit(::Display*, void* self) { static_cast<Connection*>(self)->lost_.store(true); }

bool Connection::connect() {
  if (alive()) return true;
  if (dpy_) drop();
  const auto now = Clock::now();
  if (now < nextAttempt_) return false;
  nextAttempt_ = now + std::chrono::seconds(1);
  lost_.store(false);
  dpy_ = XOpenDisplay(name_.empty() ? nullptr : name_.c_str());
  if (!dpy_) return false;
  XSetIOErrorExitHandler(dpy_, onIoExit, this);
  onOpen_();
  return true;
}

// A dead connection cannot be closed cleanly; its memory is abandoned.
void Connection::drop() {
  onDrop_();
  dpy_ = nullptr;
}

bool Connection::checkLost() {
  if (!lost_.load()) return false;
  drop();
  nextAttempt_ = Clock::now() + std::chrono::seconds(1);
  return true;
}

void Connection::close() {
  if (alive()) XCloseDisplay(dpy_);
  dpy_ = nullptr;
}

}  // namespace pontis::platform::x11
