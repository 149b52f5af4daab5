// Restarting without loss: the hand-over of the site from a server process
// to the successor it starts.
//
// The predecessor (Handover) starts the successor with the listening sockets
// (one per address, plain and HTTPS) and a link, and goes on serving until
// the successor says it serves. Only then does it stop accepting, tell the
// successor the numbers (Rays) it
// holds (those of its live connections, and those it still skips for its
// own predecessor, should that one live) and then its connection counter
// (so connection numbers, and with them spool folders, never collide),
// hand it every idle connection with its unread bytes still in the system,
// and answer what it has in hand on the others with "Connection: close".
// Once no connection is left and the link has taken every connection
// handed over, it shuts down; the end of its process ends the link. It
// ends within a bound whatever its clients do: at the end of its grace
// (HandoverGraceSeconds of Restart.ini) every connection still busy, a
// slow download say, is closed, and the log says how many.
//
// The successor (TakeOver) accepts from the same sockets once it has the
// counter (or the predecessor ended, or said nothing for kCounterWaitMs),
// serves the connections it is handed, skips the predecessor's numbers
// until the predecessor has ended, and keeps its history lines back until
// then, so the predecessor's restart line comes before the successor's
// start lines. It says when its predecessor has ended: a process restarts
// itself only after that, so at most two generations ever live.
//
// A successor that cannot be started, or does not say it serves in time,
// leaves the predecessor to shut down as before: the monitor's health watch
// brings the site back. Both classes belong to the control thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/event_loop.h"
#include "platform/net/handover.h"
#include "website/operations/server.h"

namespace zelmor {

// How long a successor may take to say it serves.
inline constexpr int kSuccessorReadyMs = 30 * 1000;
// How long connections waiting for the rest of a request are given once
// the successor serves.
inline constexpr int kLetGoMs = 20 * 1000;
// How long a successor waits for its predecessor's connection counter
// before it accepts anyway (a predecessor that hangs; a counter that comes
// later still moves the numbers on, never back).
inline constexpr int kCounterWaitMs = 5 * 1000;
// How long a predecessor that let go of every connection waits for the
// link to take the last of them before it ends all the same (a successor
// that hangs).
inline constexpr int kHandedOverMs = 10 * 1000;
// How long a predecessor asked to end during the hand-over waits for the
// link to take the idle connections: well within the second the monitor
// gives a process it terminates.
inline constexpr int kHurriedMs = 300;
// How long a successor keeps its history lines back at most, should its
// predecessor never end.
inline constexpr int kHoldHistoryMs = 60 * 1000;

class Handover {
 public:
  // Starts the successor program with what it inherits; its process id, or
  // -1 when it could not be started.
  using StartProcess =
      std::function<int(const std::vector<std::string>& argv, const platform::Inheritance&)>;

  // `grace_ms` bounds how long this process serves its connections once
  // the successor serves. `start` is the system's process start but in
  // tests, which run the successor in the same process.
  Handover(platform::EventLoop& loop, Server& server, int grace_ms, StartProcess start = nullptr);

  // Starts the successor with `argv` and hands the site over; `done` runs
  // once this process let go of every connection, or at once (after the
  // port was released) when no successor could be started.
  void Start(const std::vector<std::string>& argv, std::function<void()> done);
  // Between Start and `done`.
  bool Running() const { return started_ && !finished_; }
  // Asked to end meanwhile: accepting stops at once (the successor takes
  // the waiting clients from the shared socket); when the successor serves,
  // the connections idle now go to it, and `done` runs once the link has
  // taken them (kHurriedMs at most) or at once when it does not serve yet.
  // Asked again: `done` at once.
  void Hurry();
  // The process is about to end: the successor is to learn of its end
  // when it is gone, not before (it restarts only then).
  void CloseLinkAtExit();

 private:
  void SuccessorServes();
  // Tells the successor the numbers of live connections, then the counter,
  // and begins letting go of the connections. Once.
  void BeginLettingGo();
  void TellNumbers();
  // Connections are handed over in batches: one message per turn of the
  // control thread, not one per connection.
  void HandOver(int native);
  void SendBatch();
  // Every connection is let go (`closed_at_grace` of them closed by the
  // grace): ends once the link has taken them.
  void LetGoDone(int closed_at_grace);
  void GiveUp();
  void Finish();

  platform::EventLoop& loop_;
  Server& server_;
  const int grace_ms_;
  StartProcess start_;
  std::unique_ptr<platform::HandoverLink> link_;
  std::function<void()> done_;
  std::vector<int> batch_;
  bool started_ = false;
  bool serving_ = false;     // the successor said it serves
  bool letting_go_ = false;  // the numbers are told, connections go
  bool hurried_ = false;     // asked to end
  bool finished_ = false;    // `done` has run
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class TakeOver {
 public:
  // The listening sockets and link a predecessor left this process (taken
  // from the environment before any thread runs), taken over by `server`
  // without accepting yet. nullptr when the sockets are not TCP sockets
  // listening on `port` at every address of `where` (the predecessor's
  // Address may have been another): they are closed, and so is the link
  // (the predecessor then lets go of the port at once); `refusal` says
  // what was wrong.
  static std::unique_ptr<TakeOver> Inherit(platform::EventLoop& loop, Server& server,
                                           platform::HandoverLink::Inherited inherited, int port,
                                           const platform::ListenAddresses& where,
                                           std::string& refusal);

  // Once the control thread runs: says this process serves. Accepting
  // starts when the predecessor has stopped. `ended` runs once the
  // predecessor has ended.
  void Begin(std::function<void()> ended);
  // Whether the history may be written: the predecessor ended, or it did
  // not within kHoldHistoryMs.
  bool HistoryReleased() const { return history_released_; }

 private:
  TakeOver(platform::EventLoop& loop, Server& server, std::unique_ptr<platform::HandoverLink> link);
  void Accept();

  platform::EventLoop& loop_;
  Server& server_;
  std::unique_ptr<platform::HandoverLink> link_;
  bool accepting_ = false;
  bool history_released_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The information line of a hand-over whose grace closed connections still
// busy.
std::string GraceLine(int grace_ms, int closed);

}  // namespace zelmor
