/*
 * Counts down to 0 and stays there; every Tick at 0 returns true again.
 */
#include "website/window/countdown.h"

#include "website/window/texts.h"

namespace zelmor::window {

Countdown::Countdown(int port)
    : caption_(std::string(text::kCountdownCaption) + " (Port " + std::to_string(port) + ")") {}

bool Countdown::Tick() {
  if (value_ > 0) --value_;
  return value_ == 0;
}

}  // namespace zelmor::window
