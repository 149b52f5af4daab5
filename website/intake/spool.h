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
// The writes of a look go out in batches (platform/files/file_batch.h): the
// files an accepted request makes (IP.<stamp>.txt, its stamped file or
// Head_History.txt, Body.tmp) as one, in the order they always appeared.
// Head_History.txt and the response head of the current second, rewritten
// by request after request of a kept-alive connection, are held open
// between its requests (while the process's budget of held files allows)
// and rewritten in place; a cleaning run that takes IP.txt makes the next
// look let go of them and write every file anew by name.
//
// Threads: a `ConnectionSpool` belongs to the connection's request worker,
// of which at most one runs at a time; nothing else touches it or Data.tmp,
// so no lock is needed and no other thread ever waits for a spool write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files/directory_handle.h"
#include "platform/files/file_batch.h"

namespace zelmor {

struct ConnectionSpool {
  int ray = 0;
  std::string address;  // the client's address text, the content of IP.txt
  // The spool folder, opened once and made again when it was removed.
  std::optional<platform::DirectoryHandle> dir;
  bool folder_checked = false;  // found in place during this look
  // The folder was made by this spool: every file in it is one it wrote,
  // so a name it has not written is not there.
  bool folder_made = false;
  bool ip_written = false;      // IP.txt written since the folder was (re)made
  std::string last_ip_stamp;    // stamp of the last IP.<stamp>.txt written
  std::string last_data_stamp;  // stamp of a Data.<stamp>.tmp known to exist
  // The size of Data.tmp as this spool left it, -1 when there is none; the
  // spool is its only writer. nullopt after an operation whose outcome is
  // not certain (a failed append or delete): then the file system is asked.
  std::optional<int64_t> data_size = -1;
  // Sizes of IP.txt and of the files rewritten by most requests, as this
  // spool left them (-1: none), so that a rewrite need not ask for them;
  // nullopt when not known. The response head is that of the second
  // `response_stamp`.
  std::optional<int64_t> ip_size;
  std::optional<int64_t> body_size;
  std::optional<int64_t> head_history_size;
  std::string response_stamp;
  std::optional<int64_t> response_size;
  // Head_History.txt and Response.<response_stamp>.txt, when held open.
  platform::HeldFile head_history_file;
  platform::HeldFile response_file;
  // IP.txt and Body.tmp of an earlier connection, left by a reset until the
  // look ends: rewritten in place when the look writes them, deleted when it
  // ends without doing so.
  bool stale_ip = false;
  bool stale_body = false;
  // Received bytes no request has consumed that are not in Data.tmp: from
  // `memory_start` on. Never both these and a non-empty Data.tmp.
  std::string memory;
  std::size_t memory_start = 0;
};

// Customers holds every connection's request data: it is this account's
// alone (see platform/files/private_folder.h), and so are the spool folders in it
// and their files (0700 and 0600, given when they are made). At start-up
// PrepareCustomersFolder makes it, or takes the rights of others from one
// an earlier version left open; false when it cannot.
std::string CustomersFolder();
bool PrepareCustomersFolder();
std::string SpoolFolder(int ray);
inline std::string SpoolFile(int ray, std::string_view name) {
  return SpoolFolder(ray) + "/" + std::string(name);
}

// The text of a failed spool write: `name` in the Ray's folder, `length`
// bytes that could not be written. A client sees it in its 500 page, where
// the folder and the name are joined by a backslash ("2\Data.tmp").
std::string SpoolErrorText(int ray, std::string_view name, std::size_t length);

// A new connection got the Ray: deletes Head_History.txt and Data.tmp of
// its folder, and IP.txt and Body.tmp by the end of the look (stamped files
// stay); creates the folder with missing parents, and forgets what is
// pending. A connection that comes with its request rewrites IP.txt and
// Body.tmp in the same look, and a file rewritten in place costs the file
// system far less than one deleted and made again.
void ResetSpool(ConnectionSpool& spool);

// A new look at the connection begins (a run of its request worker): the
// next OpenSpoolFolder checks again whether the folder was removed.
inline void BeginSpoolLook(ConnectionSpool& spool) { spool.folder_checked = false; }
// The look ends: the files a reset left for it and it did not rewrite are
// deleted.
void EndSpoolLook(ConnectionSpool& spool);

// The spool folder, made again together with IP.txt when it is missing or
// was removed since the look began (cache clearing removes live folders);
// when only its files were removed, IP.txt is written again, and Body.tmp
// by the next accepted request. The first call of a look makes one status
// query; the later ones of the same look trust its answer. nullptr when it
// cannot be made; the folder stays the spool's.
platform::DirectoryHandle* OpenSpoolFolder(ConnectionSpool& spool);

// Attempts of one append to Data.tmp, and the pause between two of them
// (a disk full for a moment). The pause is waited out by the connection's
// schedule: no thread ever sleeps through it. A failed attempt leaves
// Data.tmp as it was, so the next one appends the same bytes whole.
inline constexpr int kAppendAttempts = 5;
inline constexpr int kAppendRetryMs = 500;

// Takes bytes that arrived: behind a request that is incomplete in
// Data.tmp they are appended there; otherwise they are kept in memory until
// the next look. "" on success. When the append fails: nullopt, the bytes
// not taken, unless this is the `last_attempt`; then Data.tmp is deleted,
// its bytes and these are lost, and the returned text says so.
std::optional<std::string> TakeArrival(ConnectionSpool& spool, std::string_view bytes,
                                       bool last_attempt = true);

// The copy of the address a look makes once per stamp, IP.<stamp>.txt:
// nullopt when this stamp has its copy already. It goes out with the
// look's batch (AcceptRequest), or alone by WriteAddressCopy; false when it
// cannot be written.
std::optional<platform::FileWrite> AddressCopy(const ConnectionSpool& spool, std::string_view stamp,
                                               std::string_view address);
bool WriteAddressCopy(ConnectionSpool& spool, std::string_view stamp, platform::FileWrite& copy);

// Replaces Body.tmp by the body of an accepted request; saves a response
// head as Response.<stamp>.txt, over one of the same second. False when
// the file cannot be written.
bool WriteBody(ConnectionSpool& spool, std::string_view body);
bool SaveResponseHead(ConnectionSpool& spool, std::string_view stamp, std::string_view head);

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
// outcomes as TakeArrival (on nullopt the bytes stay in memory).
std::optional<std::string> SpoolMemory(ConnectionSpool& spool, bool last_attempt = true);

// Accepts the first `request_length` pending bytes as one request: they
// become Data.<stamp>.tmp, or Head_History.txt (replacing it) when that
// stamped file exists already (the spool remembers the stamp of the last
// one it found or made, and does not try to create it again); what follows
// stays pending, in memory.
// `known` holds the first pending bytes as the caller read them (maybe
// fewer than the request); they are not read again. Returns "" or the text
// of the write that failed (the request is consumed either way). A request
// that arrived whole is written here for the first time, like an arrival
// appended to Data.tmp: when that write fails it is tried again like one
// (nullopt, nothing consumed), and after the `last_attempt` the text names
// Data.tmp.
// `with`, when given, brings the look's other writes into the same batch:
// the address copy first, Body.tmp last; their failures are named in the
// returned text after the request's own (the copy, then Body.tmp).
struct AcceptWrites {
  std::optional<platform::FileWrite> address_copy;
  std::optional<std::string_view> body;
};
std::optional<std::string> AcceptRequest(ConnectionSpool& spool, std::string_view stamp,
                                         int64_t request_length, std::string_view known = {},
                                         bool last_attempt = true, AcceptWrites* with = nullptr);

}  // namespace zelmor
