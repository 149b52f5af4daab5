// The process-wide state of one server instance, kept in one place: its
// directories and arguments, the settings read once at start-up, the API
// table, and the counters the restart policy reads. Start-up fills it on the
// control thread before the first connection event; afterwards the
// directories, arguments and settings are constant and read by every thread
// without locks. The counters are atomics, updated from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/formats/xml_reader.h"
#include "platform/system/ip_address.h"

namespace zelmor {

struct RestartPolicy {
  bool Enabled = false;
  int FreeTime = 20;                // seconds without traffic before a soft restart
  double RequestSize = 15;          // MiB, soft
  int64_t RequestCount = 1500;      // requests, soft
  int ForceWaitTime = 10;           // seconds of grace after a hard threshold
  int64_t ForceRequestSize = 25;    // MiB, hard (fraction dropped)
  double ForceRequestCount = 2500;  // requests, hard
};

struct StartupSettings {
  double GzipMax = 512;                // KiB
  double GzipMin = 4;                  // KiB
  std::vector<std::string> GzipTypes;  // compressible types after ".ext" lookup
  double Expires = 5;                  // minutes, file answers
  double IndexExpires = 0;             // minutes, answers without a file
  std::vector<std::string> ExtraResponseLines;
  // Connections served at a time; more clients wait in the listen backlog.
  // 1024 by default: an idle connection costs two descriptors (its socket
  // and its spool folder) and a few KiB, so the worst case stays modest,
  // while it is far more than the request workers can keep busy at once.
  int MaxConnections = 1024;
  // Connections, served or waiting, one client address may have at once; a
  // further one is closed at once. 0: no limit.
  int MaxConnectionsPerAddress = 0;
  // Seconds a client has to send a whole request head, counted from its
  // first byte, and a whole body, counted from the end of its head; past
  // either, 408 and the connection closes. (A full house sheds heads that
  // have been incomplete for a few seconds sooner, when clients wait.)
  int ClientHeaderTimeout = 60;
  int ClientBodyTimeout = 60;
  // Seconds an answer may go without a byte of it taken by the client (it
  // reads nothing, or an HTTP/2 window never opens); then the connection
  // closes.
  int ClientSendTimeout = 120;
  RestartPolicy Restart;
  // Where the site listens (Address): every address of both families when
  // the value is empty or not used; AddressProblem then says why it was
  // not used ("" when it was, or when there is none).
  platform::ListenAddresses Listen;
  std::string AddressProblem;
  // Seconds an old process serves its connections after handing the site
  // to its successor (Restart.ini); then what is still busy (a slow
  // download) is closed, so the old process ends within a bound whatever
  // its clients do, and a site never has more than two processes.
  int HandoverGraceSeconds = 60;
};

struct ProcessState {
  // Directories: the instance folder holds the running executable; the site
  // directory is the root of the site; the server directory holds the shared
  // settings, templates, handler libraries and Tmp.
  std::string InstanceFolder;
  std::string SiteDirectory;
  std::string ServerDirectory;

  int Port = 0;
  bool Manual = false;
  std::vector<std::string> Arguments;  // as given, the manual flag replaced by "0"
  std::string OwnPath;                 // the executable, for the self-restart

  StartupSettings Settings;

  // HTTPS: the port it is served on, 0 while it is off (it may come on
  // after the first requests, once its port is bound); and whether plain
  // requests are sent there ([Tls] RedirectHttp, read at start).
  std::atomic<int> HttpsPort{0};
  bool RedirectHttp = false;

  std::vector<std::string> ApiTable;  // Url of API n at index n-1
  std::unique_ptr<platform::XmlDocument> ApiRegistry;

  std::atomic<int64_t> RequestCounter{0};
  std::atomic<double> ReceivedMegabytes{0};
};

// The one instance of this process.
ProcessState& Process();

}  // namespace zelmor
