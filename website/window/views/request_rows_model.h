// The request list of the server window as a table model over the
// controller's rows, with the seven columns 时间, 通道, IP, 谓词, 请求资源,
// 状态码 and 总耗时. The rows tell the model of every insertion and removal,
// so the view keeps its selection and scroll position. GUI thread only.
#pragma once

#include <QAbstractTableModel>

#include "website/window/request_rows.h"

namespace zelmor::window::views {

class RequestRowsModel : public QAbstractTableModel, public RequestRows::Listener {
 public:
  // Listens to `rows` until destroyed.
  explicit RequestRowsModel(RequestRows& rows);
  ~RequestRowsModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

  // RequestRows::Listener
  void BeforeInsert(std::size_t first, std::size_t count) override;
  void AfterInsert() override;
  void BeforeRemove(std::size_t first, std::size_t count) override;
  void AfterRemove() override;

 private:
  RequestRows& rows_;
};

}  // namespace zelmor::window::views
