// The on-disk request spool of one connection: the folder Customers/<Ray>
// of the instance folder and its files (IP.txt, Data.tmp, the stamped copies
// of accepted requests, Body.tmp, Head_History.txt, the saved response
// heads).
//
// Every byte a client sends is kept until a request consumes it. Bytes that
// hold a whole request are written once, straight to the request's stamped
// file; bytes of a request that is not complete yet live in Data.tmp until
// it is; bytes after an accepted request (a pipelined next request) stay in
// memory for the next look, so a burst of pipelined requests costs time in
// proportion to its size. Data.tmp thus holds, whenever a request is
// incomplete, every byte received that no accepted request has consumed.
//
// Threads: a `ConnectionSpool` belongs to the connection's request worker,
// of which at most one runs at a time; nothing else touches it or Data.tmp,
// so no lock is needed and no other thread ever waits for a spool write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/directory_handle.h"

namespace zelmor {

struct ConnectionSpool {
  int ray = 0;
  std::string address;  // the client's address text, the content of IP.txt
  // The spool folder, opened once and made again when it was removed.
  std::optional<platform::DirectoryHandle> dir;
  bool ip_written = false;    // IP.txt written since the folder was (re)made
  std::string last_ip_stamp;  // stamp of the last IP.<stamp>.txt written
  bool body_empty = false;    // Body.tmp is known to exist and be empty
  // Received bytes no request has consumed that are not in Data.tmp: from
  // `memory_start` on. Never both these and a non-empty Data.tmp.
  std::string memory;
  std::size_t memory_start = 0;
};

std::string SpoolFolder(int ray);
inline std::string SpoolFile(int ray, std::string_view name) {
  return SpoolFolder(ray) + "/" + std::string(name);
}

// The text of a failed spool write: `name` in the Ray's folder, `length`
// bytes that could not be written.
std::string SpoolErrorText(int ray, std::string_view name, std::size_t length);

// A new connection got the Ray: deletes IP.txt, Head_History.txt, Data.tmp
// and Body.tmp of its folder (stamped files stay), creates the folder with
// missing parents, and forgets what is pending.
void ResetSpool(ConnectionSpool& spool);

// The spool folder, made again together with IP.txt when it is missing or
// was removed since the last look (cache clearing removes live folders).
// One status query when nothing changed. nullptr when it cannot be made;
// the folder stays the spool's.
platform::DirectoryHandle* OpenSpoolFolder(ConnectionSpool& spool);

// Takes bytes that arrived: behind a request that is incomplete in
// Data.tmp they are appended there (five attempts, 500 ms apart); otherwise
// they are kept in memory until the next look. On a failed append Data.tmp
// is deleted, its bytes and these are lost, and the returned text says so;
// "" on success.
std::string TakeArrival(ConnectionSpool& spool, std::string_view bytes);

// Bytes pending for the next request, in Data.tmp and in memory (-1 when
// there are none and no Data.tmp).
int64_t PendingSize(const ConnectionSpool& spool);
// Of these, the bytes held in memory: what followed an accepted request.
inline int64_t PendingInMemory(const ConnectionSpool& spool) {
  return static_cast<int64_t>(spool.memory.size() - spool.memory_start);
}
// Up to `length` pending bytes from `offset`.
std::string ReadPending(const ConnectionSpool& spool, int64_t offset, int64_t length);

// Spools the bytes held in memory to Data.tmp: the request they start is
// not complete yet, or it is refused and left in the spool. The same
// attempts and the same loss on failure as TakeArrival.
std::string SpoolMemory(ConnectionSpool& spool);

// Accepts the first `request_length` pending bytes as one request: they
// become Data.<stamp>.tmp, or Head_History.txt (replacing it) when that
// stamped file exists already; what follows stays pending, in memory.
// `known` holds the first pending bytes as the caller read them (maybe
// fewer than the request); they are not read again. Returns "" or the text
// of the write that failed (the request is consumed either way).
std::string AcceptRequest(ConnectionSpool& spool, std::string_view stamp, int64_t request_length,
                          std::string_view known = {});

}  // namespace zelmor
