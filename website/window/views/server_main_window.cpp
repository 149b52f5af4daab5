/*
 * Builds the server window from fixed-geometry widgets and menus, and mirrors the ServerWindow
 * controller in it. Every user action goes through Do: the controller call runs first, then
 * Refresh copies the controller's state back into texts, check marks, the client list and the
 * countdown and clearing dialogs. Three WindowTimers call back into the controller: the drain
 * moves queued requests into the rows, the address tick re-reads the local address, and the
 * countdown tick advances the background countdown. Closing sets closing_, stops the drain and
 * address timers and hands the close to the controller; from then on Refresh never shows the
 * window again.
 */
#include "website/window/views/server_main_window.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QMenuBar>
#include <QSignalBlocker>
#include <algorithm>

#include "platform/qt/place_dialog.h"
#include "platform/qt/qt_text.h"
#include "website/window/texts.h"

namespace zelmor::window::views {

using platform::qt::ToQString;

namespace {

// Places a titled group box at absolute pixel coordinates inside its parent; the window uses no
// layouts, so every child is positioned this way.
QGroupBox* Group(QWidget* parent, std::string_view title, int x, int y, int w, int h) {
  auto* group = new QGroupBox(ToQString(title), parent);
  group->setGeometry(x, y, w, h);
  return group;
}

QAction* Item(QMenu* menu, std::string_view text) { return menu->addAction(ToQString(text)); }

}  // namespace

// The timer callbacks capture this; the timers are members, so they are destroyed with the window
// and cannot tick into a dead object.
ServerMainWindow::ServerMainWindow(ServerWindow& window)
    : window_(window),
      drain_timer_([this] { DrainTick(); }),
      address_timer_([this] {
        window_.RefreshAddress();
        Refresh();
      }),
      countdown_timer_([this] { CountdownTick(); }) {
  setWindowTitle(ToQString(window_.caption()));
  CreateMenus();
  CreateControls();
  ConnectControls();
  // The client area is what lies below the menu bar.
  platform::qt::PlaceDialog(this, kMainClientWidth,
                            kMainClientHeight + menuBar()->sizeHint().height(), nullptr);
  // Locks the size PlaceDialog chose, so the fixed pixel layout cannot be stretched; with a
  // 24-pixel menu bar, for example, the window is 800 by 320.
  setFixedSize(size());
  // The countdown timer is not started here: RefreshCountdown starts it when the controller has a
  // countdown.
  address_timer_.SetInterval(kAddressIntervalMs);
  drain_timer_.SetInterval(kDrainIntervalMs);
}

ServerMainWindow::~ServerMainWindow() = default;

void ServerMainWindow::CreateMenus() {
  QMenu* server = menuBar()->addMenu(ToQString(text::kServerMenu));
  disconnect_selected_ = Item(server, text::kDisconnectSelectedItem);
  disconnect_all_ = Item(server, text::kDisconnectAllItem);

  QMenu* history = menuBar()->addMenu(ToQString(text::kHistoryMenu));
  history_on_ = Item(history, text::kHistoryOnItem);
  history_on_->setCheckable(true);
  history_on_->setChecked(window_.history_on());
  history->addSeparator();
  delete_selected_ = Item(history, text::kDeleteSelectedItem);
  delete_all_ = Item(history, text::kDeleteAllItem);

  QMenu* windows = menuBar()->addMenu(ToQString(text::kWindowMenu));
  background_ = Item(windows, text::kBackgroundItem);

  QMenu* settings = menuBar()->addMenu(ToQString(text::kSettingsMenu));
  clear_cache_ = Item(settings, text::kClearCacheItem);
}

void ServerMainWindow::CreateControls() {
  auto* client = new QWidget(this);
  setCentralWidget(client);

  QGroupBox* address = Group(client, text::kAddressGroup, 0, 0, 152, 40);
  address_box_ = new QLineEdit(address);
  address_box_->setGeometry(8, 16, 136, 20);
  address_box_->setReadOnly(true);
  address_box_->setAlignment(Qt::AlignCenter);

  QGroupBox* clients = Group(client, text::kClientsGroup, 0, 40, 152, 256);
  client_list_ = new QListWidget(clients);
  client_list_->setGeometry(8, 16, 136, 232);

  QGroupBox* history = Group(client, text::kHistoryGroup, 152, 0, 648, 296);
  request_list_ = new QTreeView(history);
  request_list_->setGeometry(8, 16, 632, 272);
  request_list_->setRootIsDecorated(false);
  request_list_->setUniformRowHeights(true);
  request_list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  request_list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  request_list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  request_list_->setAllColumnsShowFocus(true);
  request_list_->header()->setStretchLastSection(false);
  request_list_->header()->setMinimumSectionSize(16);
  // The model is owned here rather than by a Qt parent; it starts listening to the controller's
  // rows as soon as it is built, before the view is attached.
  model_ = std::make_unique<RequestRowsModel>(window_.rows());
  request_list_->setModel(model_.get());
  // Widths come from the same column table as the model's headers, so column c gets
  // kRequestColumns[c].width.
  for (std::size_t column = 0; column < kRequestColumnCount; ++column)
    request_list_->setColumnWidth(static_cast<int>(column), kRequestColumns[column].width);
}

void ServerMainWindow::ConnectControls() {
  // Each handler wraps the controller call in Do, so the window shows the result of the action
  // straight away instead of waiting for a timer.
  connect(disconnect_selected_, &QAction::triggered, this,
          [this] { Do([this] { window_.DisconnectSelected(SelectedClientLine()); }); });
  connect(disconnect_all_, &QAction::triggered, this,
          [this] { Do([this] { window_.DisconnectAll(); }); });
  connect(history_on_, &QAction::triggered, this,
          [this] { Do([this] { window_.ToggleHistory(); }); });
  connect(delete_selected_, &QAction::triggered, this,
          [this] { Do([this] { window_.DeleteSelectedRows(SelectedRows()); }); });
  connect(delete_all_, &QAction::triggered, this,
          [this] { Do([this] { window_.DeleteAllRows(); }); });
  // Going to the background may start a new countdown; resetting the interval restarts the tick
  // period, and raise brings an existing countdown dialog above the main window.
  connect(background_, &QAction::triggered, this, [this] {
    Do([this] { window_.GoToBackground(); });
    // Each opening counts from the start again.
    if (window_.countdown() != nullptr) countdown_timer_.SetInterval(kCountdownTickMs);
    if (countdown_dialog_) countdown_dialog_->raise();
  });
  connect(clear_cache_, &QAction::triggered, this,
          [this] { Do([this] { window_.ClearRequestCache(); }); });
  connect(request_list_, &QTreeView::doubleClicked, this, [this] {
    std::vector<int> rows = SelectedRows();
    // The rows are captured by reference, which holds because Do runs the action before the
    // handler returns; with no selection, -1 is passed.
    Do([this, &rows] { window_.OpenRow(rows.empty() ? -1 : rows.front()); });
  });
}

void ServerMainWindow::Open() {
  window_.Open();
  Refresh();
}

// ---------------------------------------------------------------- state

void ServerMainWindow::Refresh() {
  address_box_->setText(ToQString(window_.address()));
  RefreshClients();
  {
    // Blocks the action's signals while the check mark is synced, so mirroring the controller's
    // state does not set off handlers again.
    QSignalBlocker quiet(history_on_);
    history_on_->setChecked(window_.history_on());
  }
  clear_cache_->setEnabled(window_.clear_cache_enabled());
  // The countdown window opens before the main window shows.
  RefreshCountdown();
  RefreshClearing();
  // closing_ keeps a controller that still reports visible from reopening the window during the
  // close sequence.
  if (window_.visible() && !isVisible() && !closing_) show();
  if (!window_.visible() && isVisible()) hide();
}

void ServerMainWindow::RefreshClients() {
  const std::vector<std::string>& lines = window_.client_lines();
  // Compares the lines text by text and rebuilds only on a difference, which keeps the user's
  // selection steady across refreshes that change nothing.
  bool same = client_list_->count() == static_cast<int>(lines.size());
  for (int i = 0; same && i < client_list_->count(); ++i)
    same = client_list_->item(i)->text() == ToQString(lines[static_cast<std::size_t>(i)]);
  if (same) return;
  int current = SelectedClientLine();
  client_list_->clear();
  for (const std::string& line : lines) client_list_->addItem(ToQString(line));
  // Restores the selection by position: a selection on row 2 survives a rebuild only if there are
  // still at least three lines.
  if (current >= 0 && current < client_list_->count()) client_list_->setCurrentRow(current);
}

void ServerMainWindow::RefreshCountdown() {
  const Countdown* countdown = window_.countdown();
  // No countdown: stop its tick, then hide the dialog and delete it later; the QPointer becomes
  // null on deletion, and it is also cleared at once so the next refresh creates a new dialog.
  if (countdown == nullptr) {
    countdown_timer_.SetInterval(0);
    if (countdown_dialog_) {
      countdown_dialog_->hide();
      countdown_dialog_->deleteLater();
      countdown_dialog_ = nullptr;
    }
    return;
  }
  if (!countdown_dialog_) {
    // The dialog is created once per countdown, and the tick starts with it; later refreshes only
    // update its contents through Show.
    countdown_dialog_ = new CountdownDialog(
        this, [this] { Do([this] { window_.CountdownHide(); }); },
        [this] { Do([this] { window_.CountdownCancel(); }); });
    countdown_timer_.SetInterval(kCountdownTickMs);
  }
  countdown_dialog_->Show(*countdown);
  countdown_dialog_->show();
}

void ServerMainWindow::RefreshClearing() {
  const std::shared_ptr<CacheClearing>& clearing = window_.clearing();
  // Only one clearing dialog exists at a time; while it lives, later refreshes leave it alone.
  if (!clearing || clearing_dialog_) return;
  clearing_dialog_ = new ClearingDialog(this, [this] {
    // The pointer is cleared before Do, so the Refresh inside Do does not see the closing dialog;
    // WA_DeleteOnClose then deletes it.
    clearing_dialog_ = nullptr;
    Do([this] { window_.ClearingClosed(); });
  });
  clearing_dialog_->setAttribute(Qt::WA_DeleteOnClose);
  clearing_dialog_->show();
  // The clearing starts only after the dialog is shown, with the dialog's reporter receiving its
  // progress.
  CacheClearing::Start(clearing, clearing_dialog_->Reporter());
}

std::vector<int> ServerMainWindow::SelectedRows() const {
  std::vector<int> rows;
  // Without a selection model, which exists only after a model is set, the result is an empty
  // list.
  if (request_list_->selectionModel() == nullptr) return rows;
  for (const QModelIndex& index : request_list_->selectionModel()->selectedRows())
    rows.push_back(index.row());
  // selectedRows returns rows in no set order; the controller receives them ascending.
  std::sort(rows.begin(), rows.end());
  return rows;
}

int ServerMainWindow::SelectedClientLine() const {
  QList<QListWidgetItem*> selected = client_list_->selectedItems();
  // -1 means no client line is selected.
  return selected.isEmpty() ? -1 : client_list_->row(selected.front());
}

// ---------------------------------------------------------------- timers

void ServerMainWindow::DrainTick() {
  // At most one drain at a time: the timer waits while the rows go in.
  drain_timer_.SetInterval(0);
  window_.DrainRequestList();
  // The timer is re-armed only after the drain returns.
  drain_timer_.SetInterval(kDrainIntervalMs);
}

void ServerMainWindow::CountdownTick() {
  // Goes through Do so that the dialog's seconds and the window's visibility follow each tick.
  Do([this] { window_.CountdownTick(); });
}

void ServerMainWindow::closeEvent(QCloseEvent* event) {
  // A second close event, for example from hide during Refresh, only accepts; the controller is
  // asked to close once.
  if (!closing_) {
    // The drain ends first; the server then flushes the log, writes the
    // heartbeat and ends the process.
    closing_ = true;
    // Stopping the drain and address timers first means no tick reaches the controller after it
    // has been told to close.
    drain_timer_.SetInterval(0);
    address_timer_.SetInterval(0);
    window_.Close();
    // Mirrors the closed state: the window hides and any countdown dialog is removed.
    Refresh();
  }
  event->accept();
}

}  // namespace zelmor::window::views
