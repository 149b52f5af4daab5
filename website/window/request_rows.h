// The rows of the server window's request list: one per answered request
// shown, newest drains on top. A row is seven texts, the columns below.
// A listener (the list view's model) hears of every change before and
// after it happens. Window thread only.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace zelmor::window {

struct RequestColumn {
  std::string_view title;
  int width;  // pixels
};

// Time the row was added, Ray, IP, method, path, status, total milliseconds.
inline constexpr std::size_t kRequestColumnCount = 7;
extern const std::array<RequestColumn, kRequestColumnCount> kRequestColumns;

struct RequestRow {
  std::array<std::string, kRequestColumnCount> cells;
  bool operator==(const RequestRow&) const = default;
};

class RequestRows {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void BeforeInsert(std::size_t first, std::size_t count) = 0;
    virtual void AfterInsert() = 0;
    virtual void BeforeRemove(std::size_t first, std::size_t count) = 0;
    virtual void AfterRemove() = 0;
  };

  void SetListener(Listener* listener) { listener_ = listener; }

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const RequestRow& operator[](std::size_t index) const { return rows_[index]; }

  // Puts `rows` on top of the list, rows[0] topmost.
  void InsertOnTop(std::vector<RequestRow> rows);
  // Removes the row at `index` (nothing when there is none).
  void Remove(std::size_t index);
  void Clear();

 private:
  std::deque<RequestRow> rows_;
  Listener* listener_ = nullptr;
};

}  // namespace zelmor::window
