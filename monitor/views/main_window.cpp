#include "monitor/views/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHeaderView>
#include <QMenuBar>
#include <QMouseEvent>
#include <QStatusBar>
#include <algorithm>

#include "monitor/texts.h"
#include "monitor/views/cache_dialog.h"
#include "monitor/views/program_icon.h"
#include "monitor/views/site_editor_dialog.h"
#include "platform/qt/qt_text.h"

namespace zelmor::monitor::views {

using platform::qt::ToQString;

namespace {

// Sizes of the controls below the list; together they fit the 64 pixels the
// layout rule leaves there.
constexpr int kRowHeight = 28;
constexpr int kButtonRowPart = kButtonRowWidth / 3;

void Place(QWidget* widget, const Box& box) {
  widget->setGeometry(box.left, box.top, box.width, box.height);
}

}  // namespace

MainWindow::MainWindow() {
  setWindowTitle(ToQString(text::kMainCaption));
  setWindowIcon(ProgramIcon());
  CreateMenus();
  CreateControls();
  CreateTrayIcon();
  setGeometry(kMainWindowLeft, kMainWindowTop, kMainWindowWidth, kMainWindowHeight);
}

MainWindow::~MainWindow() = default;

void MainWindow::CreateMenus() {
  system_menu_ = menuBar()->addMenu(ToQString(text::kSystemMenu));
  show_panel_ = system_menu_->addAction(ToQString(text::kShowPanelItem));
  QMenu* exit_menu = system_menu_->addMenu(ToQString(text::kExitMenu));
  exit_ = exit_menu->addAction(ToQString(text::kExitItem));
  restart_ = exit_menu->addAction(ToQString(text::kRestartItem));

  QMenu* functions = menuBar()->addMenu(ToQString(text::kFunctionMenu));
  QMenu* settings = functions->addMenu(ToQString(text::kSettingsMenu));
  interval_ = settings->addAction(ToQString(text::kIntervalItem));
  functions->addSeparator();
  cache_ = functions->addAction(ToQString(text::kCacheItem));
}

void MainWindow::CreateControls() {
  client_ = new QWidget(this);
  setCentralWidget(client_);
  site_list_ = new QTreeView(client_);
  site_list_->setRootIsDecorated(false);
  site_list_->setUniformRowHeights(true);
  site_list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  site_list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  site_list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  site_list_->setAllColumnsShowFocus(true);
  site_list_->header()->setMinimumSectionSize(16);
  site_list_->header()->setStretchLastSection(false);
  address_field_ = new QLineEdit(QStringLiteral("127.0.0.1"), client_);
  address_field_->setReadOnly(true);
  address_field_->installEventFilter(this);
  address_label_ = new QLabel(QStringLiteral("IP 0 / 0"), client_);
  address_label_->setAlignment(Qt::AlignCenter);
  address_label_->installEventFilter(this);
  stop_button_ = new QPushButton(ToQString(text::kStopButton), client_);
  start_button_ = new QPushButton(ToQString(text::kStartButton), client_);
  auto_run_sys_box_ = new QCheckBox(ToQString(text::kAutoRunSysBox), client_);
  auto_run_srv_box_ = new QCheckBox(ToQString(text::kAutoRunSrvBox), client_);
  edit_button_ = new QPushButton(ToQString(text::kEditButton), client_);
  version_label_ = new QLabel(statusBar());
  statusBar()->addWidget(version_label_, 1);
  statusBar()->setSizeGripEnabled(false);
}

void MainWindow::CreateTrayIcon() {
  tray_ = std::make_unique<platform::qt::TrayIcon>(ProgramIcon(), text::kMainCaption);
  tray_->SetMenu(system_menu_);
}

void MainWindow::Attach(Monitor& monitor) {
  monitor_ = &monitor;
  model_ = std::make_unique<SiteListModel>(monitor.sites());
  site_list_->setModel(model_.get());
  for (int column = 0; column < model_->columnCount(); ++column)
    site_list_->setColumnWidth(column, kSiteColumnWidths[column]);
  ConnectControls();
}

void MainWindow::ConnectControls() {
  connect(show_panel_, &QAction::triggered, this, [this] { monitor_->panel().ShowPanel(); });
  connect(exit_, &QAction::triggered, this, [this] { monitor_->AskExit(); });
  connect(restart_, &QAction::triggered, this, [this] { monitor_->AskRestart(); });
  connect(interval_, &QAction::triggered, this, [this] { monitor_->health().AskInterval(); });
  connect(cache_, &QAction::triggered, this, &MainWindow::OpenCacheWindow);
  connect(stop_button_, &QPushButton::clicked, this, &MainWindow::StopClicked);
  connect(start_button_, &QPushButton::clicked, this, &MainWindow::StartClicked);
  connect(edit_button_, &QPushButton::clicked, this, &MainWindow::EditClicked);
  connect(site_list_, &QTreeView::doubleClicked, this, [this] {
    if (!SelectedRows().empty()) EditClicked();
  });
  connect(auto_run_sys_box_, &QCheckBox::clicked, this,
          [this](bool on) { monitor_->panel().SetAutoRunSys(on); });
  connect(auto_run_srv_box_, &QCheckBox::clicked, this,
          [this](bool on) { monitor_->panel().SetAutoRunSrv(on); });
  tray_->left_click = [this] { monitor_->panel().ShowPanel(); };
  tray_->checked = [this](bool visible) { monitor_->panel().TrayChecked(visible); };
}

MainControlSizes MainWindow::ControlSizes() const {
  return MainControlSizes{.status_bar_height = statusBar()->isVisible() ? statusBar()->height() : 0,
                          .address_height = kRowHeight,
                          .label_width = kButtonRowPart,
                          .label_height = kRowHeight,
                          .stop_width = kButtonRowPart,
                          .stop_height = kRowHeight,
                          .start_width = kButtonRowPart,
                          .start_height = kRowHeight,
                          .row_height = kRowHeight};
}

void MainWindow::LayOut() {
  // The central widget holds everything but the menu and the status bar; the
  // rule counts the status bar in.
  MainControlSizes sizes = ControlSizes();
  MainLayout layout =
      LayOutMainWindow(client_->width(), client_->height() + sizes.status_bar_height, sizes);
  Place(site_list_, layout.list);
  Place(address_field_, layout.address);
  Place(address_label_, layout.label);
  Place(stop_button_, layout.stop);
  Place(start_button_, layout.start);
  Place(auto_run_sys_box_, layout.auto_run_sys);
  Place(auto_run_srv_box_, layout.auto_run_srv);
  Place(edit_button_, layout.edit);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  LayOut();
}

std::vector<int> MainWindow::SelectedRows() const {
  std::vector<int> rows;
  if (site_list_->selectionModel() == nullptr) return rows;
  for (const QModelIndex& index : site_list_->selectionModel()->selectedRows())
    rows.push_back(index.row());
  std::sort(rows.begin(), rows.end());
  return rows;
}

void MainWindow::StartClicked() { monitor_->panel().StartSelected(SelectedRows()); }

void MainWindow::StopClicked() { monitor_->panel().StopSelected(SelectedRows()); }

void MainWindow::EditClicked() {
  if (!monitor_->panel().BeginEdit(SelectedRows())) return;
  SiteEditor& editor = monitor_->editor();
  if (!editor.Open()) return;
  SiteEditorDialog dialog(editor, this);
  open_editor_ = &dialog;
  dialog.exec();
  open_editor_ = nullptr;
  if (!editor.closed()) editor.Cancel();  // closed by its close box
  Refresh();
}

void MainWindow::OpenCacheWindow() {
  CacheWindow& window = monitor_->cache_window();
  window.Open();
  CacheDialog dialog(window, this);
  open_cache_ = &dialog;
  dialog.exec();
  open_cache_ = nullptr;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  bool double_click = watched == address_field_ && event->type() == QEvent::MouseButtonDblClick;
  bool released = watched == address_label_ && event->type() == QEvent::MouseButtonRelease &&
                  static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
  if ((double_click || released) && monitor_ != nullptr) {
    monitor_->panel().ShowLocalAddresses();
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (quitting_) {
    event->accept();
    return;
  }
  // The monitor goes on in the tray; without one the window only gets out
  // of the way, so it can always be found again.
  event->ignore();
  if (monitor_ != nullptr) {
    monitor_->panel().PutAway();
  } else {
    MinimizeMainWindow();
  }
}

void MainWindow::ShowMainWindow() {
  showNormal();
  raise();
  activateWindow();
}

void MainWindow::HideMainWindow() { hide(); }

void MainWindow::MinimizeMainWindow() { showMinimized(); }

bool MainWindow::MainWindowVisible() const { return isVisible(); }

void MainWindow::ShowTrayIcon() { tray_->Show(); }

void MainWindow::RemoveTrayIcon() { tray_->Remove(); }

bool MainWindow::TrayIconVisible() const { return tray_->visible(); }

void MainWindow::CloseDialogs() {
  if (open_editor_ != nullptr) open_editor_->reject();
  if (open_cache_ != nullptr) open_cache_->reject();
}

void MainWindow::Refresh() {
  if (monitor_ == nullptr) return;
  model_->Refresh();
  MainPanel& panel = monitor_->panel();
  address_field_->setText(ToQString(panel.address_text()));
  address_label_->setText(ToQString(panel.address_label()));
  auto_run_sys_box_->setChecked(panel.auto_run_sys());
  auto_run_srv_box_->setChecked(panel.auto_run_srv());
  version_label_->setText(ToQString(panel.version_line()));
  if (open_cache_ != nullptr) open_cache_->Refresh();
}

void MainWindow::Quit() {
  quitting_ = true;
  close();
  QCoreApplication::exit(0);
}

}  // namespace zelmor::monitor::views
