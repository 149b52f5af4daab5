// Starting a Qt GUI program the way every window program of the system
// does: without a display (neither DISPLAY nor WAYLAND_DISPLAY set, and no
// platform chosen) it runs on Qt's offscreen platform, headless; window
// texts use "Microsoft YaHei UI" where it exists and an installed CJK font
// (Noto Sans CJK) otherwise.
#pragma once

#include <QApplication>

namespace zelmor::platform::qt {

// Call before the QApplication is made: chooses the offscreen platform when
// there is no display. Returns true when it did.
bool PrepareDisplay();

// The same for a program whose window is not its reason to run: when a
// display is named but cannot be reached, the application still starts,
// on the offscreen platform, instead of ending the process. A platform
// chosen in QT_QPA_PLATFORM is left alone. Returns true when it chose the
// offscreen platform outright.
bool PrepareDisplayOrOffscreen();

// True when the application runs without a display (offscreen or minimal
// platform): nothing it shows can be seen or answered.
bool IsHeadless();

// The window font with its CJK fallbacks, for the whole application.
void ApplyWindowFont(QApplication& application);

// Headless, drops the offscreen platform's notes that it cannot do what a
// window asks ("This plugin does not support raise()"), which would
// otherwise fill standard error at every show; other messages pass.
void QuietHeadlessNotes();

}  // namespace zelmor::platform::qt
