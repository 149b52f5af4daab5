#include "monitor/views/site_editor_dialog.h"

#include <QLabel>
#include <QRegularExpressionValidator>

#include "monitor/texts.h"
#include "platform/qt/byte_limit_validator.h"
#include "platform/qt/place_dialog.h"
#include "platform/qt/qt_text.h"

namespace zelmor::monitor::views {

using platform::qt::FromQString;
using platform::qt::ToQString;

namespace {

constexpr int kRow = 22;

QLabel* AddLabel(QWidget* parent, std::string_view text, QWidget* buddy, int x, int y, int w) {
  auto* label = new QLabel(ToQString(text), parent);
  label->setBuddy(buddy);
  label->setGeometry(x, y, w, kRow);
  return label;
}

}  // namespace

SiteEditorDialog::SiteEditorDialog(SiteEditor& editor, QWidget* owner)
    : QDialog(owner), editor_(editor) {
  setModal(true);
  CreateControls();
  ConnectControls();
  ShowFields();
  setWindowTitle(ToQString(editor_.caption()));
  platform::qt::PlaceDialog(this, kEditorWidth, kEditorHeight, owner);
}

void SiteEditorDialog::CreateControls() {
  id_field_ = new QLineEdit(this);
  id_field_->setMaxLength(kMaxIdLength);
  id_field_->setValidator(new platform::qt::ByteLimitValidator(kMaxIdLength, id_field_));
  id_field_->setGeometry(68, 8, 90, kRow);
  name_field_ = new QLineEdit(this);
  name_field_->setMaxLength(kMaxNameLength);
  name_field_->setValidator(new platform::qt::ByteLimitValidator(kMaxNameLength, name_field_));
  name_field_->setGeometry(226, 8, 94, kRow);
  port_field_ = new QLineEdit(this);
  port_field_->setMaxLength(kMaxPortLength);
  port_field_->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), port_field_));
  port_field_->setGeometry(68, 36, 90, kRow);
  auto_run_box_ = new QCheckBox(ToQString(text::kAutoRunBox), this);
  auto_run_box_->setGeometry(166, 36, 154, kRow);
  source_field_ = new QLineEdit(this);
  source_field_->setGeometry(88, 64, 178, kRow);
  browse_button_ = new QPushButton(ToQString(text::kBrowseButton), this);
  browse_button_->setGeometry(270, 63, 50, kRow + 2);
  create_button_ = new QPushButton(ToQString(text::kCreateButton), this);
  create_button_->setGeometry(8, 108, 112, 26);
  delete_button_ = new QPushButton(ToQString(text::kDeleteButton), this);
  delete_button_->setGeometry(124, 108, 100, 26);
  save_button_ = new QPushButton(ToQString(text::kSaveButton), this);
  save_button_->setGeometry(228, 108, 44, 26);
  cancel_button_ = new QPushButton(ToQString(text::kCancelButton), this);
  cancel_button_->setGeometry(276, 108, 44, 26);
  for (QPushButton* button :
       {browse_button_, create_button_, delete_button_, save_button_, cancel_button_})
    button->setAutoDefault(false);

  AddLabel(this, text::kIdLabel, id_field_, 8, 8, 60);
  AddLabel(this, text::kNameLabel, name_field_, 166, 8, 60);
  AddLabel(this, text::kPortLabel, port_field_, 8, 36, 60);
  AddLabel(this, text::kSourceLabel, source_field_, 8, 64, 80);

  QWidget* order[] = {id_field_,     name_field_,    port_field_,    auto_run_box_,
                      source_field_, browse_button_, create_button_, delete_button_,
                      save_button_,  cancel_button_};
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
  id_field_->setFocus();
}

void SiteEditorDialog::ConnectControls() {
  connect(create_button_, &QPushButton::clicked, this, [this] { Run(&SiteEditor::Create); });
  connect(save_button_, &QPushButton::clicked, this, [this] { Run(&SiteEditor::Save); });
  connect(delete_button_, &QPushButton::clicked, this, [this] { Run(&SiteEditor::Delete); });
  connect(cancel_button_, &QPushButton::clicked, this, [this] { Run(&SiteEditor::Cancel); });
  connect(browse_button_, &QPushButton::clicked, this, [this] { Run(&SiteEditor::Browse); });
}

void SiteEditorDialog::ShowFields() {
  id_field_->setText(ToQString(editor_.fields.id));
  name_field_->setText(ToQString(editor_.fields.name));
  port_field_->setText(ToQString(editor_.fields.port));
  auto_run_box_->setChecked(editor_.fields.auto_run);
  source_field_->setText(ToQString(editor_.fields.source));
}

void SiteEditorDialog::TakeFields() {
  editor_.fields = {FromQString(id_field_->text()), FromQString(name_field_->text()),
                    FromQString(port_field_->text()), auto_run_box_->isChecked(),
                    FromQString(source_field_->text())};
}

void SiteEditorDialog::Run(void (SiteEditor::*action)()) {
  TakeFields();
  (editor_.*action)();
  if (editor_.closed()) {
    accept();
    return;
  }
  ShowFields();
  QWidget* focus = nullptr;
  switch (editor_.focus()) {
    case EditorField::kId:
      focus = id_field_;
      break;
    case EditorField::kName:
      focus = name_field_;
      break;
    case EditorField::kPort:
      focus = port_field_;
      break;
    case EditorField::kAutoRun:
      focus = auto_run_box_;
      break;
    case EditorField::kSource:
      focus = source_field_;
      break;
    case EditorField::kNone:
      break;
  }
  if (focus != nullptr) focus->setFocus();
}

}  // namespace zelmor::monitor::views
