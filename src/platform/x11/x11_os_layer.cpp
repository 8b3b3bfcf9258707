// X11 sublayer: capture and input on two connections, each behind its own
// lock, so that neither thread waits for the other.
#include "platform/x11/x11_os_layer.hpp"

#include "platform/x11/capture.hpp"
#include "platform/x11/input.hpp"

namespace pontis::platform::x11 {
namespace {

// Every capture call goes to capture_ and every input call to input_. The class adds no locking of
// its own, so anything that keeps the two threads apart lives inside those members.
class X11OsLayer final : public OsLayer {
 public:
  explicit X11OsLayer(const std::string& name) : capture_(name), input_(name) {}

  int pontisListDisplays(std::span<OsMonitor> out) override { return capture_.listDisplays(out); }
  int pontisCaptureFast(int x, int y, int w, int h, OsFrame& out) override {
    return capture_.captureFast(x, y, w, h, out);
  }
  int pontisCaptureFallback(int x, int y, int w, int h, OsFrame& out) override {
    return capture_.captureFallback(x, y, w, h, out);
  }
  int pontisCaptureChanged(int x, int y, int w, int h, OsFrame& out, OsDelta& delta) override {
    return capture_.captureChanged(x, y, w, h, out, delta);
  }
  bool pontisCursor(OsCursor& out) override { return capture_.cursor(out); }
  bool pontisUnchanged(int x, int y, int w, int h) override { return capture_.unchanged(x, y, w, h); }

  void pontisMouse(double x, double y, MouseButton button, MouseAction action) override {
    input_.mouse(x, y, button, action);
  }
  void pontisScroll(int32_t amount) override { input_.scroll(amount); }
  int pontisKey(uint32_t keysym, bool down) override { return input_.key(keysym, down); }
  void pontisReleaseAll() override { input_.releaseAll(); }

  // Reached only through the setX11 switches below, which first check the layer's dynamic type.
  X11Capture& capture() { return capture_; }

 private:
  // capture_ is declared before input_, so it is built first and destroyed last; both are given
  // the same display name.
  X11Capture capture_;
  X11Input input_;
};

}  // namespace

// Handed out as a shared OsLayer; the concrete type stays inside this file, which is why the
// switches below downcast.
std::shared_ptr<OsLayer> makeX11OsLayer(const std::string& displayName) {
  return std::make_shared<X11OsLayer>(displayName);
}

// A layer of any other type is left alone: dynamic_cast yields null, and the call does nothing.
void setX11ShmDisabled(OsLayer& layer, bool disabled) {
  if (auto* x = dynamic_cast<X11OsLayer*>(&layer)) x->capture().setShmDisabled(disabled);
}

void setX11BandShare(OsLayer& layer, double share) {
  if (auto* x = dynamic_cast<X11OsLayer*>(&layer)) x->capture().setBandShare(share);
}

}  // namespace pontis::platform::x11
