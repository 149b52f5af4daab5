// The site editor window "服务器参数修改": fields, box and buttons in their
// tab order, each button copying the fields into the editor's controller,
// running the action and showing the result; the window closes when the
// controller says so, and otherwise the faulty field gets the focus. Modal
// over the main window. GUI thread only.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>

#include "monitor/site_editor.h"

namespace zelmor::monitor::views {

// The editor's client area.
inline constexpr int kEditorWidth = 328;
inline constexpr int kEditorHeight = 144;

class SiteEditorDialog : public QDialog {
 public:
  // Shows the editor's state as Open() left it, placed over `owner`.
  SiteEditorDialog(SiteEditor& editor, QWidget* owner);

  QLineEdit* id_field() { return id_field_; }
  QLineEdit* name_field() { return name_field_; }
  QLineEdit* port_field() { return port_field_; }
  QCheckBox* auto_run_box() { return auto_run_box_; }
  QLineEdit* source_field() { return source_field_; }
  QPushButton* browse_button() { return browse_button_; }
  QPushButton* create_button() { return create_button_; }
  QPushButton* delete_button() { return delete_button_; }
  QPushButton* save_button() { return save_button_; }
  QPushButton* cancel_button() { return cancel_button_; }

 private:
  void CreateControls();
  void ConnectControls();
  void ShowFields();
  void TakeFields();
  // Runs an action of the controller and shows its outcome.
  void Run(void (SiteEditor::*action)());

  SiteEditor& editor_;
  QLineEdit* id_field_ = nullptr;
  QLineEdit* name_field_ = nullptr;
  QLineEdit* port_field_ = nullptr;
  QCheckBox* auto_run_box_ = nullptr;
  QLineEdit* source_field_ = nullptr;
  QPushButton* browse_button_ = nullptr;
  QPushButton* create_button_ = nullptr;
  QPushButton* delete_button_ = nullptr;
  QPushButton* save_button_ = nullptr;
  QPushButton* cancel_button_ = nullptr;
};

}  // namespace zelmor::monitor::views
