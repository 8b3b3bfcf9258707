/*
 * Builds, queues and paces remote input events and keeps a process-wide hold on input.
 * enqueueInput never blocks and lets the oldest event go when the queue is full. typeSecretKeys
 * turns text into key presses and hands them to the caller's enqueue, waiting while the queue is
 * at the pace limit so that dropping never loses a secret key. withInputSuppressed raises a shared
 * counter for as long as fn runs, and inputSuppressed reads that counter.
 */
#include "feature/input_event.hpp"

#include <atomic>
#include <string>
#include <utility>

#include "core/text.hpp"

namespace pontis::feature {

namespace {

using namespace std::chrono_literals;

// A counter rather than a flag, so nested holds keep input suppressed until the outermost one
// ends; the function-local static is created on first use.
std::atomic<int32_t>& suppression() {
  static std::atomic<int32_t> count{0};
  return count;
}

}  // namespace

void enqueueInput(InputQueue& queue, InputEvent ev) { (void)queue.sendDropOldest(std::move(ev)); }

std::vector<InputEvent> secretKeyEvents(std::string_view text) {
  std::vector<InputEvent> out;
  for (size_t i = 0; i < text.size();) {
    const auto r = core::decodeRune(text, i);
    std::string key(text.substr(i, r.size));
    i += r.size;
    if (key == "\r") continue;
    if (key == "\t") key = "tab";
    if (key == "\n") key = "enter";
    InputEvent ev;
    ev.kind = InputKind::kKey;
    ev.key = platform::KeyEvent{std::move(key), "press", ""};
    ev.secret = true;
    out.push_back(std::move(ev));
  }
  return out;
}

bool typeSecretKeys(const core::Context& ctx, const InputQueue& queue, std::string_view text,
                    const std::function<void(InputEvent)>& enqueue) {
  for (auto& ev : secretKeyEvents(text)) {
    // With the queue size of 256 the limit is 128: at 128 queued events the next key polls every 5
    // ms, and a sleep cut short by ctx ends the typing with false.
    while (queue.size() >= kSecretPaceLimit) {
      if (!ctx.sleepFor(5ms)) return false;
    }
    if (ctx.done()) return false;
    enqueue(std::move(ev));
  }
  return true;
}

bool inputSuppressed() { return suppression().load() > 0; }

bool withInputSuppressed(const std::function<bool()>& fn) {
  if (!fn) return false;
  struct Guard {
    Guard() { suppression().fetch_add(1); }
    // The destructor undoes the increment on any exit from fn, including an exception.
    ~Guard() { suppression().fetch_sub(1); }
  } guard;
  return fn();
}

}  // namespace pontis::feature
