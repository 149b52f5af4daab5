// The on-disk request spool of one connection: the folder Customers/<Ray>
// of the instance folder and its files (IP.txt, Data.tmp, the stamped copies
// of accepted requests, Body.tmp, Head_History.txt, the saved response
// heads). Only the control thread appends to Data.tmp; a worker moves it
// away when it accepts a request. Both hold the connection's `SpoolGuard`
// while they touch Data.tmp, so an append never lands in a file that is
// being moved.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/directory_handle.h"

namespace zelmor {

// Per-connection spool coordination, shared by the control thread and the
// connection's (single) running worker.
struct SpoolGuard {
  // The spool folder, opened once per connection so every file operation of
  // its requests works relative to it.
  std::shared_ptr<platform::DirectoryHandle> dir;
  std::mutex mutex;           // held around appends and acceptance
  std::string last_ip_stamp;  // stamp of the last IP.<stamp>.txt written (worker only)
  bool ip_written = false;    // IP.txt written for this connection (control thread only)
  bool body_empty = false;    // Body.tmp is known to exist and be empty (worker only)
};

std::string SpoolFolder(int ray);
inline std::string SpoolFile(int ray, std::string_view name) {
  return SpoolFolder(ray) + "/" + std::string(name);
}

// Deletes IP.txt, Head_History.txt, Data.tmp and Body.tmp of the Ray and
// creates its folder with missing parents. Returns the open folder (nullptr
// when it cannot be created).
std::shared_ptr<platform::DirectoryHandle> ResetSpool(int ray);

// Appends an arrival to Data.tmp: five attempts, 500 ms apart. On failure
// Data.tmp is deleted and the returned text describes the loss; on success
// the text is empty.
std::string AppendArrival(int ray, std::string_view bytes, SpoolGuard& guard);

// The spool folder of `guard`, or of the Ray when the guard has none.
std::shared_ptr<platform::DirectoryHandle> SpoolDirectory(int ray, SpoolGuard& guard);

// Accepts the request held in the first `request_length` bytes of Data.tmp:
// moves Data.tmp to Data.<stamp>.tmp (to Head_History.txt, replacing it,
// when that stamped file exists already). Bytes after the request stay in a
// new Data.tmp, in order, as the start of the next request. Returns the
// number of bytes left for the next request. `known` holds the first bytes
// of Data.tmp as the caller read them (it may be shorter than the request);
// they are not read again.
int64_t AcceptSpool(int ray, std::string_view stamp, int64_t request_length, SpoolGuard& guard,
                    std::string_view known = {});

}  // namespace zelmor
