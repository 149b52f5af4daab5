/*
 * Presents the controller's request rows as a flat, read-only Qt table whose cells are text. The
 * rows report each insertion and removal through the Listener hooks. The model wraps each change
 * in the matching begin/end calls, so attached views update in place.
 */
#include "website/window/views/request_rows_model.h"

#include "platform/qt/qt_text.h"

namespace zelmor::window::views {

using platform::qt::ToQString;

// Registers as the rows' only listener from the start, so every later change to the rows reaches
// the model.
RequestRowsModel::RequestRowsModel(RequestRows& rows) : rows_(rows) { rows_.SetListener(this); }

// Detaches so that the rows never call back into a destroyed model.
RequestRowsModel::~RequestRowsModel() { rows_.SetListener(nullptr); }

int RequestRowsModel::rowCount(const QModelIndex& parent) const {
  // A flat table: no index has children, so any valid parent has zero rows.
  if (parent.isValid()) return 0;
  return static_cast<int>(rows_.size());
}

int RequestRowsModel::columnCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  return static_cast<int>(kRequestColumnCount);
}

QVariant RequestRowsModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid()) return QVariant();
  // Views may ask with stale indexes during a change; anything past the current size yields an
  // empty variant instead of an out-of-range read.
  if (index.row() >= rowCount() || index.column() >= columnCount()) return QVariant();
  return ToQString(
      rows_[static_cast<std::size_t>(index.row())].cells[static_cast<std::size_t>(index.column())]);
}

QVariant RequestRowsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole || orientation != Qt::Horizontal) return QVariant();
  if (section < 0 || section >= columnCount()) return QVariant();
  return ToQString(kRequestColumns[static_cast<std::size_t>(section)].title);
}

void RequestRowsModel::BeforeInsert(std::size_t first, std::size_t count) {
  // Qt takes an inclusive range, so the last row is first + count - 1; first 3 and count 2
  // announce rows 3 to 4, which means count must be at least one.
  beginInsertRows(QModelIndex(), static_cast<int>(first), static_cast<int>(first + count - 1));
}

void RequestRowsModel::AfterInsert() { endInsertRows(); }

void RequestRowsModel::BeforeRemove(std::size_t first, std::size_t count) {
  beginRemoveRows(QModelIndex(), static_cast<int>(first), static_cast<int>(first + count - 1));
}

void RequestRowsModel::AfterRemove() { endRemoveRows(); }

}  // namespace zelmor::window::views
