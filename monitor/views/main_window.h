// The main window "服务器监测系统" and the tray icon: a thin view over the
// monitor's controllers. It lays its controls out by the main window's
// layout rule, forwards clicks, menus and tray clicks, opens the site editor
// and the cache window, and implements the Windows port (show, hide, tray,
// refresh, quit). Its close box hides it when the tray icon can bring it
// back and minimises it otherwise, so the monitor goes on in the tray and
// its window can always be found. GUI thread only.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QTreeView>
#include <memory>

#include "monitor/main_layout.h"
#include "monitor/monitor.h"
#include "monitor/views/site_list_model.h"
#include "monitor/windows_port.h"
#include "platform/qt/tray_icon.h"

namespace zelmor::monitor::views {

class CacheDialog;
class SiteEditorDialog;

// The designed outer size of the main window and its place; the client area
// is that less the frame the desktop usually draws.
inline constexpr int kMainWindowLeft = 50;
inline constexpr int kMainWindowTop = 50;
inline constexpr int kMainWindowWidth = 524 - 16;
inline constexpr int kMainWindowHeight = 428 - 39;

class MainWindow : public QMainWindow, public Windows {
 public:
  MainWindow();
  ~MainWindow() override;

  // Connects the window to the monitor; call once, before Monitor::Start.
  void Attach(Monitor& monitor);

  platform::qt::TrayIcon& tray() { return *tray_; }
  QTreeView* site_list() { return site_list_; }
  QLineEdit* address_field() { return address_field_; }
  QLabel* address_label() { return address_label_; }
  QPushButton* stop_button() { return stop_button_; }
  QPushButton* start_button() { return start_button_; }
  QCheckBox* auto_run_sys_box() { return auto_run_sys_box_; }
  QCheckBox* auto_run_srv_box() { return auto_run_srv_box_; }
  QPushButton* edit_button() { return edit_button_; }
  QLabel* version_label() { return version_label_; }
  QMenu* system_menu() { return system_menu_; }
  // The sizes the layout rule is given.
  MainControlSizes ControlSizes() const;

  // Windows
  void ShowMainWindow() override;
  void HideMainWindow() override;
  void MinimizeMainWindow() override;
  bool MainWindowVisible() const override;
  void ShowTrayIcon() override;
  void RemoveTrayIcon() override;
  bool TrayIconVisible() const override;
  void CloseDialogs() override;
  void Refresh() override;
  void Quit() override;

  // The user's actions, as the controls run them.
  void StartClicked();
  void StopClicked();
  void EditClicked();
  void OpenCacheWindow();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateMenus();
  void CreateControls();
  void CreateTrayIcon();
  void ConnectControls();
  void LayOut();
  std::vector<int> SelectedRows() const;

  Monitor* monitor_ = nullptr;
  std::unique_ptr<SiteListModel> model_;
  std::unique_ptr<platform::qt::TrayIcon> tray_;
  QMenu* system_menu_ = nullptr;
  QAction* show_panel_ = nullptr;
  QAction* exit_ = nullptr;
  QAction* restart_ = nullptr;
  QAction* interval_ = nullptr;
  QAction* cache_ = nullptr;
  QWidget* client_ = nullptr;
  QTreeView* site_list_ = nullptr;
  QLineEdit* address_field_ = nullptr;
  QLabel* address_label_ = nullptr;
  QPushButton* stop_button_ = nullptr;
  QPushButton* start_button_ = nullptr;
  QCheckBox* auto_run_sys_box_ = nullptr;
  QCheckBox* auto_run_srv_box_ = nullptr;
  QPushButton* edit_button_ = nullptr;
  QLabel* version_label_ = nullptr;
  SiteEditorDialog* open_editor_ = nullptr;
  CacheDialog* open_cache_ = nullptr;
  bool quitting_ = false;
};

}  // namespace zelmor::monitor::views
