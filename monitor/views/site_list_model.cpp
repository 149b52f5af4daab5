/*
 * Serves the site table to a Qt table view as read-only display strings. The row count the view
 * sees is shown_rows_, which only Refresh() changes, inside a model reset. Cell text is built on
 * each call from RowOf() of the site and converted to QString, and the header titles come from
 * texts.h.
 */
#include "monitor/views/site_list_model.h"

#include <iterator>

#include "monitor/main_panel.h"
#include "monitor/texts.h"
#include "platform/qt/qt_text.h"

namespace zelmor::monitor::views {

using platform::qt::ToQString;

int SiteListModel::rowCount(const QModelIndex& parent) const {
  // A flat table: only the invalid root index has rows.
  if (parent.isValid()) return 0;
  return shown_rows_;
}

// Six columns, one per entry of kSiteColumnWidths; data() and headerData() use the same order.
int SiteListModel::columnCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  return static_cast<int>(std::size(kSiteColumnWidths));
}

QVariant SiteListModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid()) return QVariant();
  // The table may hold fewer sites than shown_rows_ until Refresh() runs, so such rows read as
  // empty.
  if (index.row() >= static_cast<int>(sites_.size())) return QVariant();
  SiteRow row = RowOf(sites_[static_cast<size_t>(index.row())]);
  // Ordered like the headers; index.column() stays below 6 because columnCount() gives 6.
  const std::string* cells[] = {&row.id,   &row.status, &row.name,
                                &row.port, &row.source, &row.auto_run};
  return ToQString(*cells[index.column()]);
}

QVariant SiteListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole || orientation != Qt::Horizontal) return QVariant();
  const std::string_view titles[] = {text::kColumnId,   text::kColumnStatus, text::kColumnName,
                                     text::kColumnPort, text::kColumnSource, text::kColumnAutoRun};
  if (section < 0 || section >= static_cast<int>(std::size(titles))) return QVariant();
  return ToQString(titles[section]);
}

void SiteListModel::Refresh() {
  int rows = static_cast<int>(sites_.size());
  // A changed count needs a reset, which also drops the view's selection. For example, 3 sites
  // becoming 4 resets the model, while 3 staying 3 signals cells (0,0) to (2,5).
  if (rows != shown_rows_) {
    beginResetModel();
    shown_rows_ = rows;
    endResetModel();
    return;
  }
  // With no rows index(-1, ...) would be invalid, so nothing is signalled.
  if (rows > 0) emit dataChanged(index(0, 0), index(rows - 1, columnCount() - 1));
}

}  // namespace zelmor::monitor::views
