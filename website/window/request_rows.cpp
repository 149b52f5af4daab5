/*
 * Holds the column titles and widths and the deque of rows. Every insert or removal that changes
 * something is announced to the listener before and after, with the first index and the count;
 * no-op calls announce nothing.
 */
#include "website/window/request_rows.h"

#include "website/window/texts.h"

namespace zelmor::window {

const std::array<RequestColumn, kRequestColumnCount> kRequestColumns = {{
    {text::kColumnTime, 60},
    {text::kColumnChannel, 40},
    {text::kColumnAddress, 140},
    {text::kColumnMethod, 50},
    {text::kColumnResource, 185},
    {text::kColumnStatus, 70},
    {text::kColumnTotal, 60},
}};

void RequestRows::InsertOnTop(std::vector<RequestRow> rows) {
  if (rows.empty()) return;
  if (listener_) listener_->BeforeInsert(0, rows.size());
  // Pushing from the back makes rows[0] topmost: {A, B} put onto {C} gives A, B, C, reported as an
  // insert of 2 at index 0.
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) rows_.push_front(std::move(*row));
  if (listener_) listener_->AfterInsert();
}

void RequestRows::Remove(std::size_t index) {
  // An index past the end is ignored without notifying the listener.
  if (index >= rows_.size()) return;
  if (listener_) listener_->BeforeRemove(index, 1);
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
  if (listener_) listener_->AfterRemove();
}

void RequestRows::Clear() {
  if (rows_.empty()) return;
  if (listener_) listener_->BeforeRemove(0, rows_.size());
  rows_.clear();
  if (listener_) listener_->AfterRemove();
}

}  // namespace zelmor::window
