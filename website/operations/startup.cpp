#include "website/operations/startup.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

#include "common/listen_addresses.h"
#include "common/text.h"
#include "platform/files/file_batch.h"
#include "platform/files/files.h"
#include "platform/net/event_loop.h"
#include "platform/net/tls_context.h"
#include "platform/system/clock.h"
#include "platform/system/message_box.h"
#include "platform/system/process.h"
#include "platform/system/process_resources.h"
#include "platform/system/standard_error.h"
#include "platform/system/system_info.h"
#include "platform/system/worker_pool.h"
#include "platform/text/text_codec.h"
#include "website/core/process_state.h"
#include "website/core/startup_settings.h"
#include "website/core/status_text.h"
#include "website/core/tls_settings.h"
#include "website/extensions/exchange_file.h"
#include "website/extensions/handler_registry.h"
#include "website/intake/monitor_probe.h"
#include "website/intake/spool.h"
#include "website/operations/access_log.h"
#include "website/operations/heartbeat.h"
#include "website/operations/listening_line.h"
#include "website/operations/request_list.h"
#include "website/operations/restart_policy.h"
#include "website/operations/server.h"
#include "website/operations/settings_changes.h"
#include "website/operations/server_window_host.h"
#include "website/operations/site_label.h"
#include "website/operations/succession.h"
#include "website/operations/tls_renewal.h"
#include "website/operations/window_plugin.h"
#include "website/version.h"

namespace zelmor {

namespace {

// Request workers run on a fixed pool: enough threads that a few slow
// disks do not stall everyone, few enough that a burst of arrivals never
// creates unbounded threads. Handler library calls run on a pool of their
// own, as many at once as it has threads.
constexpr int kMinWorkers = 8;
constexpr int kWorkersPerCore = 4;
constexpr int kMinHandlerThreads = 16;
// Once the closing sequence has run, work still under way is waited for
// this long at most; a handler call that takes longer is not waited for.
constexpr int kExitWaitMs = 200;
// A predecessor (self-restart, recovery) may still hold the port for a
// moment: keep trying this long, this often.
constexpr int64_t kBindPatienceMs = 60 * 1000;
constexpr int kBindRetryMs = 100;

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The information lines that open the pending log of every start; the
// sockets listened on, and the HTTPS port while HTTPS is on, among them.
std::string StartupLines(int port, const std::vector<platform::ListeningAddress>& listening,
                         int https_port, const ProcessState& process) {
  std::string lines = "* [I] ZELMOR started successfully;\r\n";
  lines += "* [I] System time: " + HttpDate(platform::LocalNow()) + ";\r\n";
  lines += "* [I] Version: " + std::string(VersionValue("FileVersion")) + ";\r\n";
  lines += "* [I] Server port: " + std::to_string(port) + ";\r\n";
  if (https_port > 0) lines += "* [I] HTTPS port: " + std::to_string(https_port) + ";\r\n";
  lines += ListeningLine(listening);
  lines += "* [I] Website directory: " + process.SiteDirectory + ";\r\n";
  lines += "* [I] Server directory: " + process.InstanceFolder + ";\r\n";
  return lines;
}

// Says on standard error what the operator should know, in the text of
// its information line.
void TellOperator(std::string_view text) { platform::WriteStandardErrorText(text); }

RestartCounters CurrentCounters() {
  return RestartCounters{Process().ReceivedMegabytes.load(), Process().RequestCounter.load()};
}

ServerWindowStart WindowStart(const ProcessState& process, const std::string& notice) {
  return ServerWindowStart{
      "Website - " + process.SiteDirectory + " (Port " + std::to_string(process.Port) + ")",
      process.InstanceFolder, notice};
}

// The window's event loop runs on this (the main) thread, the control
// thread beside it; each ends the other when it ends.
void RunBesideWindow(platform::EventLoop& loop, ServerWindowSession& window,
                     const std::function<void()>& terminate) {
  std::thread control([&loop, &window] {
    loop.Run();
    window.PostQuit();
  });
  window.Run();
  loop.Post(terminate);  // nothing when the closing sequence has already run
  control.join();
}

}  // namespace

int RunWebsite(const std::vector<std::string>& args) {
  ProcessState& process = Process();
  process.OwnPath = platform::ExecutablePath();
  process.InstanceFolder = FolderOf(process.OwnPath);
  platform::SetStandardErrorPrefix(platform::Gb18030ToUtf8(StandardErrorPrefix(
      process.OwnPath, args.empty() ? std::nullopt : std::optional<std::string_view>(args[0]))));

  // Refused before anything is written: no heartbeat, no folder.
  if (args.size() < 4) {
    platform::ShowMessage(
        "ZELMOR", platform::Utf8ToGb18030("无效的命令行参数。\r\n请不要直接启动此应用程序。"),
        platform::MessageIcon::kError);
    return 0;
  }
  WriteHeartbeat();

  // Command line.
  process.Port = static_cast<int>(LeadingInteger(args[0]));
  process.SiteDirectory = args[1];
  process.ServerDirectory = args[2];
  process.Manual = LeadingInteger(args[3]) > 0;
  process.Arguments.assign(args.begin(), args.begin() + 4);
  process.Arguments[3] = "0";

  // Settings read once.
  // The FreeTime box is shown by the window when there is one (below).
  std::string free_time_message;
  process.Settings = ReadStartupSettings(free_time_message);
  if (!process.Settings.AddressProblem.empty())
    TellOperator(AddressNotUsedText(process.Settings.AddressProblem));
  LoadApiTable(process);
  // An API registry that serves less than it lists is said once, at start.
  const std::optional<ConfigProblem> api_fault = ApiRegistryFault(process);
  if (api_fault) TellOperator(DescribeForLog(*api_fault));
  PrepareTmpFolder();
  PrepareCustomersFolder();
  ProcessProbeToken().Load(process.InstanceFolder);

  // HTTPS, when [Tls] asks for it: the pair is loaded before anything
  // serves, or, when its files do not load, the last pair that did. With
  // no pair at all HTTPS stays off and plain HTTP serves as usual (without
  // a redirect to nowhere); the log and standard error say why, and HTTPS
  // comes on once the files are mended.
  const TlsSettings tls_settings = ReadTlsSettings();
  process.RedirectHttp = tls_settings.RedirectHttp;
  platform::TlsContext tls;  // outlives the server, which serves with it
  tls.SetHttp2(tls_settings.Http2);
  CertificateRenewal renewal(tls, process.InstanceFolder + "/" + std::string(kLastGoodPairFile));
  int https_port = tls_settings.Port;
  std::string https_off = tls_settings.Problem;  // why HTTPS is off
  std::string https_expired, https_note;
  if (https_port > 0) {
    const platform::TlsLoadResult loaded = renewal.LoadFirst(tls_settings, https_note);
    if (!loaded.loaded) {
      https_off = loaded.error;
    } else if (loaded.expired) {
      https_expired = "HTTPS certificate " + loaded.subject + " expired on " + loaded.valid_until;
      TellOperator(https_expired);
    }
    if (!https_note.empty()) TellOperator(https_note);
  } else if (tls_settings.Problem.empty()) {
    renewal.Forget();  // HTTPS switched off: no key is kept for it
  }
  if (!https_off.empty()) TellOperator("HTTPS is off: " + https_off);

  // Serve. A predecessor's hand-over is taken out of the environment
  // before any thread runs.
  platform::EventLoop loop;
  // Edits of the settings files are taken by the loop as they happen,
  // ahead of the requests that come after them, instead of each request
  // looking for them.
  SettingsChangesOnLoop settings_changes(loop);
  auto inherited = platform::HandoverLink::TakeInherited(loop);
  int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // Every connection holds descriptors: allow as many as the system does.
  platform::RaiseOpenFileLimit();
  // How the spool's batches of writes go, chosen once before any request.
  std::string no_io_uring;
  platform::ChooseFileBatchPath(no_io_uring);
  ServerLimits limits;
  limits.worker_threads = std::max(kMinWorkers, kWorkersPerCore * cores);
  limits.handler_threads = std::max(kMinHandlerThreads, kWorkersPerCore * cores);
  limits.max_connections = process.Settings.MaxConnections;
  limits.max_connections_per_address = process.Settings.MaxConnectionsPerAddress;
  limits.header_timeout_ms = process.Settings.ClientHeaderTimeout * int64_t{1000};
  limits.body_timeout_ms = process.Settings.ClientBodyTimeout * int64_t{1000};
  limits.send_timeout_ms = process.Settings.ClientSendTimeout * int64_t{1000};
  auto server = std::make_unique<Server>(loop, limits);
  // An inherited socket that is not what the predecessor listened on is
  // closed, and the port bound as usual.
  const platform::ListenAddresses& addresses = process.Settings.Listen;
  std::string refused_listener;
  std::vector<int> inherited_tls;
  if (inherited) inherited_tls.swap(inherited->tls_listeners);
  std::unique_ptr<TakeOver> take_over =
      inherited ? TakeOver::Inherit(loop, *server, std::move(*inherited), process.Port, addresses,
                                    refused_listener)
                : nullptr;
  Handover handover(loop, *server, process.Settings.HandoverGraceSeconds * 1000);
  // The HTTPS listening socket: the predecessor's (accepting once it
  // stopped, like the plain one), or bound once the plain port is.
  std::string refused_tls_listener;
  if (!inherited_tls.empty() && take_over && https_port > 0 && tls.HasPair()) {
    refused_tls_listener = server->AdoptTlsListeners(inherited_tls, https_port, tls, addresses);
    if (refused_tls_listener.empty()) process.HttpsPort = https_port;
  } else if (!inherited_tls.empty()) {
    platform::HandoverLink::CloseInherited(inherited_tls);
  }
  auto listen_tls = [&] {
    if (https_port <= 0 || process.HttpsPort > 0 || !tls.HasPair()) return;
    if (server->ListenTls(https_port, tls, addresses)) {
      process.HttpsPort = https_port;
      return;
    }
    https_off = "port " + std::to_string(https_port) + " cannot be bound";
    https_port = 0;
    TellOperator("HTTPS is off: " + https_off);
  };

  // Timers of the control thread. Their disk work runs on a thread of its
  // own, so no connection event ever waits for the disk; a control thread
  // that hangs posts no beat, which is what the heartbeat is for. A
  // successor writes no history while its predecessor still may.
  platform::WorkerPool disk(1);
  platform::Timer log_timer(loop, [&disk, &take_over] {
    if (!take_over || take_over->HistoryReleased()) disk.Submit([] { FlushLog(); });
  });
  // The probe's token is looked at with every beat: one the monitor wrote
  // after the start is taken up within seconds.
  platform::Timer heartbeat_timer(loop, [&disk] {
    disk.Submit([] {
      WriteHeartbeat();
      ProcessProbeToken().Load(Process().InstanceFolder);
    });
  });
  // The pair's files are watched whenever HTTPS is asked for; a pair that
  // loads where there was none turns HTTPS on (https_comes_on, below).
  std::function<void()> https_comes_on;
  bool serving_started = false;  // control thread
  platform::Timer renewal_timer(loop, [&disk, &renewal, &tls, &loop, &https_comes_on] {
    disk.Submit([&renewal, &tls, &loop, &https_comes_on] {
      const CertificateRenewal::Note note = renewal.Look();
      if (!note.text.empty()) AppendLog("* [I] " + note.text + ";\r\n");
      if (note.failed) TellOperator(note.text);
      const std::string tickets = tls.TakeTicketNote();
      if (!tickets.empty()) AppendLog("* [I] " + tickets + ";\r\n");
      if (note.loaded) loop.Post([&https_comes_on] { https_comes_on(); });
    });
  });
  LoopPolicyTimer idle_timer(loop);
  LoopPolicyTimer grace_timer(loop);

  // The closing sequence, for SIGTERM, SIGINT, the window closed and the
  // self-restart: no new clients, no open connections, the pending log on
  // disk, a last beat. Runs on its own turn of the control thread, never
  // inside a connection event (closing the clients reports their leaving at
  // once).
  bool shutting_down = false;
  auto shutdown = [&](std::string_view last_line) {
    if (shutting_down) return;
    shutting_down = true;
    ProcessRequestList().Close();  // the window's request list takes nothing more
    server->StopListening();
    server->CloseAllClients();
    idle_timer.SetInterval(0);
    grace_timer.SetInterval(0);
    heartbeat_timer.SetInterval(0);
    log_timer.SetInterval(0);
    renewal_timer.SetInterval(0);
    disk.Join();  // a flush under way ends first: lines stay in order
    AppendLog(last_line);
    FlushLog();
    WriteHeartbeat();
    loop.Stop();
  };
  // Asked to end (a signal, again and again maybe, or the window closed):
  // the closing sequence at once. During a hand-over, what the successor
  // can take at once goes to it first (a moment at most) and the restart
  // line is logged; asked again meanwhile, it ends without that moment.
  auto terminate = [&] {
    if (handover.Running())
      handover.Hurry();
    else
      shutdown("");
  };
  loop.OnTerminate(terminate);
  // Mended files where there was no pair: HTTPS comes on, unless this
  // process is handing the site over or ending (its successor serves it).
  https_comes_on = [&] {
    if (!serving_started || shutting_down || handover.Running() || process.HttpsPort > 0) return;
    listen_tls();
    if (process.HttpsPort > 0) {
      https_off.clear();
      AppendLog("* [I] HTTPS port: " + std::to_string(process.HttpsPort) + ";\r\n");
    } else if (!https_off.empty()) {
      AppendLog("* [I] HTTPS is off: " + https_off + ";\r\n");
    }
  };

  SelfRestart restart(loop, SuccessorArguments(process.OwnPath, process.Arguments),
                      SelfRestart::Steps{[&handover](const std::vector<std::string>& argv,
                                                     std::function<void()> done) {
                                           handover.Start(argv, std::move(done));
                                         },
                                         shutdown, [](std::string_view line) { AppendLog(line); }});
  // A successor restarts only once its predecessor has ended: never a
  // third generation beside two.
  if (take_over) restart.Hold();
  RestartWatch watch(process.Settings.Restart, idle_timer, grace_timer, CurrentCounters,
                     [&restart] { restart.Request(); });
  idle_timer.OnTick([&watch] { watch.IdleTick(); });
  grace_timer.OnTick([&watch] { watch.GraceTick(); });

  Server::Hooks hooks;
  hooks.traffic = [&watch] { watch.Traffic(); };
  hooks.answered = [](const AnsweredRequest& answered) {
    // The monitor's probe is answered, not logged nor listed.
    if (answered.state->client.monitor_probe) return;
    ProcessRequestList().Queue(*answered.state);
    LogAnsweredRequest(*answered.state, answered.response_bytes);
  };
  hooks.arrived = [&watch](std::size_t) { watch.Traffic(); };
  hooks.http2_ending = [](const std::string& address, const std::string& reason) {
    AppendLog("* [I] HTTP/2 connection of " + address + " ended: " + reason + ";\r\n");
  };

  // The window of an instance started by hand.
  LoopWindowHost window_host(loop, *server, ProcessRequestList(), process.Port, terminate);
  std::unique_ptr<LoadedServerWindow> window;
  if (process.Manual)
    window = LoadServerWindow(process.ServerDirectory, WindowStart(process, free_time_message),
                              window_host);
  if (!window && !free_time_message.empty())
    platform::ShowMessage(platform::kDefaultMessageTitle, free_time_message,
                          platform::MessageIcon::kInformation);
  if (window) {
    ServerWindowSession* session = &window->session();
    hooks.clients = [session] { session->PostClientsChanged(); };
  }
  server->SetHooks(std::move(hooks));

  // The heartbeat and the log run from the first moment, also while the
  // port is still held by a predecessor that has not let go.
  log_timer.SetInterval(kLogFlushIntervalMs);
  heartbeat_timer.SetInterval(kHeartbeatIntervalMs);
  // The start lines name the port listened on, or the one configured when
  // none could be bound, and every socket listened on, plain and HTTPS.
  // Every address fell back to every IPv4 address: `no_ipv6` says why.
  std::string no_ipv6;
  auto serving = [&] {
    const int port = server->ListeningPort() > 0 ? server->ListeningPort() : process.Port;
    window_host.SetListeningPort(server->ListeningPort());
    watch.Start();
    listen_tls();
    std::vector<platform::ListeningAddress> listening = server->Listening();
    for (const platform::ListeningAddress& secure : server->TlsListening())
      listening.push_back(secure);
    ProcessLog().Replace(StartupLines(port, listening, process.HttpsPort, process));
    if (!no_ipv6.empty())
      AppendLog("* [I] No IPv6 on this host (" + no_ipv6 + "): listening on every IPv4 address;\r\n");
    if (!process.Settings.AddressProblem.empty())
      AppendLog("* [I] " + AddressNotUsedText(process.Settings.AddressProblem) + ";\r\n");
    if (!refused_listener.empty())
      AppendLog("* [I] Inherited socket closed (" + refused_listener + "), port " +
                std::to_string(process.Port) + " bound anew;\r\n");
    if (!refused_tls_listener.empty())
      AppendLog("* [I] Inherited socket closed (" + refused_tls_listener + "), port " +
                std::to_string(tls_settings.Port) + " bound anew;\r\n");
    if (!https_note.empty()) AppendLog("* [I] " + https_note + ";\r\n");
    if (!https_off.empty()) AppendLog("* [I] HTTPS is off: " + https_off + ";\r\n");
    if (!no_io_uring.empty())
      AppendLog("* [I] Spool writes without io_uring: " + no_io_uring + ";\r\n");
    if (!https_expired.empty()) AppendLog("* [I] " + https_expired + ";\r\n");
    if (api_fault) AppendLog("* [I] " + DescribeForLog(*api_fault) + ";\r\n");
    if (tls_settings.Port > 0) renewal_timer.SetInterval(kRenewalLookMs);
    serving_started = true;
  };
  // A port that is no port is not tried again.
  const int64_t bind_deadline =
      platform::TickCount() + (process.Port >= 0 && process.Port <= 65535 ? kBindPatienceMs : 0);
  platform::Timer bind_retry(loop, [&] {
    if (server->Listen(process.Port, addresses, &no_ipv6)) {
      bind_retry.SetInterval(0);
      serving();
    } else if (platform::TickCount() >= bind_deadline) {
      bind_retry.SetInterval(0);
      platform::ShowMessage("ZELMOR", "Port " + std::to_string(process.Port) + " cannot be bound.",
                            platform::MessageIcon::kError);
      serving();
    }
  });
  if (take_over) {
    // The socket is the predecessor's: accepting starts once it stopped.
    serving();
    loop.Post([&take_over, &restart] { take_over->Begin([&restart] { restart.Release(); }); });
  } else if (server->Listen(process.Port, addresses, &no_ipv6)) {
    serving();
  } else {
    bind_retry.SetInterval(kBindRetryMs);
  }

  if (window) {
    RunBesideWindow(loop, window->session(), terminate);
  } else {
    loop.Run();
  }
  // Work still under way finishes before the hooks it may call go away;
  // work that hangs (a handler call) is not waited for: the process ends
  // (log and heartbeat are written already). A successor learns of this
  // process's end when it is gone, not while it winds down.
  if (!server->StopWorkers(kExitWaitMs)) platform::EndProcessNow(0);
  server.reset();
  handover.CloseLinkAtExit();
  return 0;
}

}  // namespace zelmor
