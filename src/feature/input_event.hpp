// Input on its way to the desktop: the events every producer (the viewer's
// handlers, the data channel, a typed secret, the assistant) puts into one
// drop-oldest queue, and the process-wide hold on remote input while a local
// prompt is on screen.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "core/channel.hpp"
#include "core/context.hpp"
#include "platform/input.hpp"

namespace pontis::feature {

enum class InputKind : int { kMouse = 0, kKey = 1, kSas = 2 };

struct InputEvent {
  InputKind kind = InputKind::kMouse;
  platform::MouseEvent mouse;
  platform::KeyEvent key;
  // Typed from a secret: its key never appears in a log.
  bool secret = false;
};

inline constexpr size_t kInputQueueSize = 256;
using InputQueue = core::Channel<InputEvent>;

// Puts an event in the queue without waiting; when full, the oldest gives way.
void enqueueInput(InputQueue& queue, InputEvent ev);

// The key presses that type a secret, one per character (tab and line feed by
// name, carriage returns skipped), each marked secret.
std::vector<InputEvent> secretKeyEvents(std::string_view text);

// While the queue holds this many events, a secret's next key waits, so none is dropped.
inline constexpr size_t kSecretPaceLimit = kInputQueueSize / 2;

// Types a secret through `enqueue`, pausing while the queue is at least half
// full; false when ctx ended before the last key.
bool typeSecretKeys(const core::Context& ctx, const InputQueue& queue, std::string_view text,
                    const std::function<void(InputEvent)>& enqueue);

// Runs fn with remote input suppressed (nestable, process-wide); false for no fn.
bool withInputSuppressed(const std::function<bool()>& fn);
bool inputSuppressed();

}  // namespace pontis::feature
