// Where the main window's controls go for a given client size: the site
// list fills the top; below it a row with the address field, its label and
// the stop and start buttons (these three take the last 240 pixels); below
// that the two start-up boxes and the edit button, a third of the width
// each. Pure; thread-safe.
#pragma once

namespace zelmor::monitor {

struct Box {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Box&) const = default;
};

// The natural sizes of the controls that keep their own size.
struct MainControlSizes {
  int status_bar_height = 0;
  int address_height = 0;
  int label_width = 0;
  int label_height = 0;
  int stop_width = 0;
  int stop_height = 0;
  int start_width = 0;
  int start_height = 0;
  int row_height = 0;  // the boxes and the edit button
};

struct MainLayout {
  Box list, address, label, stop, start, auto_run_sys, auto_run_srv, edit;
};

// The space below the list: the two rows of controls.
inline constexpr int kBelowListHeight = 64;
// The address label and the two buttons share this much of the width.
inline constexpr int kButtonRowWidth = 240;

// `width` and `height` are the client area's, status bar included.
MainLayout LayOutMainWindow(int width, int height, const MainControlSizes& sizes);

}  // namespace zelmor::monitor
