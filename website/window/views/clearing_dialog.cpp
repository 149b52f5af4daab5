/*
 * The cache-clearing window's widgets are built at fixed positions and filled from ClearingState
 * values. A worker on another thread reports through Reporter's function, which keeps only the
 * newest state in a shared mailbox and posts at most one hand-over at a time to the window thread.
 * Closing the window, by its button or its close box, runs the owner's callback once.
 */
#include "website/window/views/clearing_dialog.h"

#include <QCloseEvent>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/qt/place_dialog.h"
#include "platform/qt/qt_text.h"
#include "platform/qt/window_thread.h"
#include "website/window/texts.h"

namespace zelmor::window::views {

using platform::qt::ToQString;

namespace {

// The label is created as a child of parent, so Qt deletes it along with the dialog.
QLabel* Label(QWidget* parent, int x, int y, int w, int h) {
  auto* label = new QLabel(parent);
  label->setGeometry(x, y, w, h);
  return label;
}

// The newest state a worker reported, waiting for the window thread. Only
// one hand-over is pending at a time, so a fast worker never floods the
// window thread's queue.
struct Mailbox {
  std::mutex lock;
  std::optional<ClearingState> newest;  // guarded by lock
  QPointer<ClearingDialog> dialog;      // window thread only
};

}  // namespace

ClearingDialog::ClearingDialog(QWidget* owner, std::function<void()> closed)
    : QDialog(owner), closed_(std::move(closed)) {
  setModal(false);
  setWindowTitle(ToQString(text::kClearingCaption));
  phase_ = Label(this, 0, 0, 312, 24);
  button_ = new QPushButton(this);
  button_->setGeometry(312, 0, 48, 24);
  progress_ = new QProgressBar(this);
  progress_->setGeometry(0, 24, 360, 24);
  progress_->setRange(0, kClearingRange);
  progress_->setTextVisible(false);
  counts_ = Label(this, 0, 48, 360, 24);
  path_ = Label(this, 0, 72, 360, 24);
  freed_ = Label(this, 0, 96, 360, 24);
  connect(button_, &QPushButton::clicked, this, &QDialog::close);
  // The window shows the opening state before any worker reports.
  Show(OpeningClearingState());
  platform::qt::PlaceDialog(this, kClearingWidth, kClearingHeight, owner);
}

void ClearingDialog::Show(const ClearingState& state) {
  phase_->setText(ToQString(state.phase));
  button_->setText(ToQString(state.button));
  progress_->setValue(state.position);
  counts_->setText(ToQString(state.counts));
  // A long path keeps its beginning and its end.
  QString path = ToQString(state.path);
  // The text is cut in the middle to the label's width, and the tooltip keeps the full path.
  path_->setText(path_->fontMetrics().elidedText(path, Qt::ElideMiddle, path_->width()));
  path_->setToolTip(path);
  freed_->setText(ToQString(state.freed));
}

CacheClearing::Show ClearingDialog::Reporter() {
  // The mailbox is shared by the function and each posted task, so it outlives the dialog; the
  // QPointer becomes null once the dialog is destroyed, and late tasks then show nothing.
  auto mailbox = std::make_shared<Mailbox>();
  mailbox->dialog = this;
  return [mailbox](const ClearingState& state) {
    {
      std::lock_guard<std::mutex> hold(mailbox->lock);
      bool pending = mailbox->newest.has_value();
      mailbox->newest = state;
      // If a state was already pending, a task has already been posted and will take this newer
      // one; for example, if A, B and C arrive before it runs, only A posts and the window shows
      // C.
      if (pending) return;
    }
    platform::qt::PostToWindowThread([mailbox] {
      std::optional<ClearingState> newest;
      {
        std::lock_guard<std::mutex> hold(mailbox->lock);
        // Swapping empties the mailbox under the lock, so the next report posts a new task.
        newest.swap(mailbox->newest);
      }
      if (newest && mailbox->dialog) mailbox->dialog->Show(*newest);
    });
  };
}

void ClearingDialog::closeEvent(QCloseEvent* event) {
  QDialog::closeEvent(event);
  // exchange clears closed_ before the call, so a repeated close event runs nothing.
  if (closed_) std::exchange(closed_, nullptr)();
}

}  // namespace zelmor::window::views
