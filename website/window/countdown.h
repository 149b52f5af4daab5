// The background-countdown window "隐藏程序 (Port N)": it counts down from
// 10 once a second and, at 0, sends the server window to the background.
// This is its state alone; the server window acts on the outcome. Window
// thread only.
#pragma once

#include <string>

namespace zelmor::window {

// The seconds shown when the window opens; the first tick shows one less.
inline constexpr int kCountdownSeconds = 10;
// The countdown timer's interval.
inline constexpr int kCountdownTickMs = 1000;

class Countdown {
 public:
  // Opened for the server component listening on `port`.
  explicit Countdown(int port);

  const std::string& caption() const { return caption_; }
  int value() const { return value_; }
  // Label 2: the seconds left.
  std::string label() const { return std::to_string(value_); }

  // One second passed. True when the count has reached 0.
  bool Tick();

 private:
  std::string caption_;
  int value_ = kCountdownSeconds;
};

}  // namespace zelmor::window
