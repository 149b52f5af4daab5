// The server window of an instance started by hand. Its code and the GUI
// toolkit under it live in a plugin, website_window.so, kept beside the
// server program in the server directory and loaded only when the manual
// flag is set: an instance started automatically never maps the toolkit,
// needs no display and starts as fast and as small as one without a window.
//
// The server and the plugin meet here and nowhere else: the server hands
// the window a ServerWindowHost, the plugin returns a ServerWindowSession.
// Both are built from this tree with the same compiler, so the two sides
// pass standard-library values.
//
// Threads: the window runs on the main thread (the toolkit wants it there)
// and the control thread then runs beside it. The host's calls are safe
// from the window thread; the session's Post* calls from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelmor {

// What the window knows of the instance when it opens.
struct ServerWindowStart {
  std::string caption;          // "Website - <site directory> (Port <port>)"
  std::string instance_folder;  // holds Customers/<Ray>
  // A box start-up has to show (the FreeTime number when the restart policy
  // was switched off), shown as a message box with the default title
  // before the windows open; empty for none.
  std::string notice;
};

// What the window asks of the running server.
class ServerWindowHost {
 public:
  virtual ~ServerWindowHost() = default;

  // The port the server component listens on.
  virtual int ListeningPort() = 0;
  // The connected-clients list: one line per client-table row.
  virtual std::vector<std::string> ClientLines() = 0;
  // Closes the client whose address text this is; a text that names no
  // connection (an "[Offline] " line) closes nothing.
  virtual void Disconnect(const std::string& address) = 0;

  // The request list's queue (see request_list.h): the window's two flags,
  // and every entry queued since the last call, oldest first.
  virtual void SetWindowVisible(bool visible) = 0;
  virtual void SetHistoryOn(bool on) = 0;
  virtual std::vector<std::string> TakeRequestEntries() = 0;

  // The operator closed the main window: the closing sequence runs and the
  // process ends (the session is told to quit).
  virtual void CloseRequested() = 0;
};

// The window as the server drives it.
class ServerWindowSession {
 public:
  virtual ~ServerWindowSession() = default;
  // Main thread: shows the main window with the countdown window over it
  // and runs the window event loop until PostQuit.
  virtual void Run() = 0;
  // Any thread: the client table changed.
  virtual void PostClientsChanged() = 0;
  // Any thread: the closing sequence has run; Run returns.
  virtual void PostQuit() = 0;
};

// The plugin's one export, an extern "C" function of this type: makes the
// window toolkit's application and the windows (not yet shown), on the
// main thread. Null when the toolkit cannot start.
inline constexpr std::string_view kServerWindowEntry = "zelmor_open_server_window";
using OpenServerWindowFunction = ServerWindowSession* (*)(const ServerWindowStart& start,
                                                          ServerWindowHost& host);

// The plugin's file name, in the server directory.
inline constexpr std::string_view kServerWindowPlugin = "website_window.so";

class LoadedServerWindow;

// Loads the plugin from `folder` and opens the window over `host`. Null,
// with the reason written to standard error, when the plugin is missing or
// cannot start; the instance then runs without a window.
std::unique_ptr<LoadedServerWindow> LoadServerWindow(std::string_view folder,
                                                     const ServerWindowStart& start,
                                                     ServerWindowHost& host);

// The opened window with the plugin under it; the plugin stays loaded
// until the process ends (the toolkit does not support being unloaded).
class LoadedServerWindow {
 public:
  explicit LoadedServerWindow(std::unique_ptr<ServerWindowSession> session)
      : session_(std::move(session)) {}
  ServerWindowSession& session() { return *session_; }

 private:
  std::unique_ptr<ServerWindowSession> session_;
};

}  // namespace zelmor
