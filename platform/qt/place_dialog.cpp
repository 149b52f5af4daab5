#include "platform/qt/place_dialog.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace zelmor::platform::qt {

void PlaceDialog(QWidget* window, int client_width, int client_height, const QWidget* owner) {
  QSize client = window->size();
  if (client_width > 0) client.setWidth(client_width);
  if (client_height > 0) client.setHeight(client_height);
  window->resize(client);
  // The frame adds what the decorations take; before the window is first
  // shown the system has not told them, and the frame is the client area.
  QRect frame = window->frameGeometry();
  QRect around;
  if (owner != nullptr) {
    around = owner->frameGeometry();
  } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
    around = screen->geometry();
  }
  int left = around.left() + (around.width() - frame.width()) / 2;
  int top = around.top() + (around.height() - frame.height()) / 2;
  // move() places the frame's top-left corner.
  window->move(left, top);
}

}  // namespace zelmor::platform::qt
