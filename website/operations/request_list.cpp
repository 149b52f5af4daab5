#include "website/operations/request_list.h"

#include <algorithm>

namespace zelmor {

namespace {

// Adds a separator and `field`, whose own 0xFF bytes become "?".
void AppendField(std::string& entry, std::string_view field) {
  entry += kRequestFieldSeparator;
  std::size_t at = entry.size();
  entry += field;
  std::replace(entry.begin() + static_cast<std::ptrdiff_t>(at), entry.end(), kRequestFieldSeparator,
               '?');
}

}  // namespace

std::string BuildRequestListEntry(const RequestState& state) {
  const RequestHead& head = state.head;
  std::string address = state.client.address;
  if (!state.client.forwarded_for.empty()) address += " (" + state.client.forwarded_for + ")";

  std::string entry = std::to_string(state.client.ray);
  AppendField(entry, address);
  AppendField(entry, head.Method.empty() ? std::string_view("---") : head.Method);
  AppendField(entry, head.Path.empty() ? std::string_view("---") : head.Path);
  AppendField(entry, state.answer.status.text);
  AppendField(entry, std::to_string(state.ticks.after_send - state.ticks.arrival));
  return entry;
}

std::vector<std::string> SplitRequestListEntry(std::string_view entry) {
  std::vector<std::string> fields;
  if (entry.empty()) return fields;
  for (;;) {
    std::size_t at = entry.find(kRequestFieldSeparator);
    fields.emplace_back(entry.substr(0, at));
    if (at == std::string_view::npos) return fields;
    entry.remove_prefix(at + 1);
  }
}

void RequestListQueue::Queue(const RequestState& state) {
  if (!WindowVisible() || !HistoryOn()) return;
  std::string entry = BuildRequestListEntry(state);
  std::lock_guard<std::mutex> hold(lock_);
  if (!closed_) entries_.push_back(std::move(entry));
}

std::vector<std::string> RequestListQueue::Take() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::string> taken;
  taken.swap(entries_);
  return taken;
}

void RequestListQueue::Close() {
  std::lock_guard<std::mutex> hold(lock_);
  closed_ = true;
  entries_.clear();
}

RequestListQueue& ProcessRequestList() {
  // Never destroyed: a request may still finish while the process ends.
  static RequestListQueue* queue = new RequestListQueue;
  return *queue;
}

}  // namespace zelmor
