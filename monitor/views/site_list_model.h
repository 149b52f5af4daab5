// The site list of the main window: one row per site, in table order, with
// the columns 编号, 状态, 服务器名称, 端口, 资源路径 and 属性. The model reads
// the site table it is given; Refresh() tells the view what changed (all
// cells when the row count stayed, a reset otherwise, which drops the
// selection). GUI thread only.
#pragma once

#include <QAbstractTableModel>

#include "monitor/site_table.h"

namespace zelmor::monitor::views {

// Column widths in pixels, in column order.
inline constexpr int kSiteColumnWidths[] = {75, 50, 125, 50, 150, 50};

class SiteListModel : public QAbstractTableModel {
 public:
  explicit SiteListModel(const SiteTable& sites) : sites_(sites) {}

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

  void Refresh();

 private:
  const SiteTable& sites_;
  int shown_rows_ = 0;
};

}  // namespace zelmor::monitor::views
