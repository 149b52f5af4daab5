// Sizing and centring a window: the window placer both programs use for
// their dialogs. GUI thread only.
#pragma once

class QWidget;

namespace zelmor::platform::qt {

// Gives `window` a client area of `client_width` x `client_height` (a value
// of 0 or less keeps that dimension) and centres its frame over `owner`'s
// frame, or over the screen without an owner; integer halves, as
// left = owner left + (owner width - window width) / 2.
void PlaceDialog(QWidget* window, int client_width, int client_height, const QWidget* owner);

}  // namespace zelmor::platform::qt
