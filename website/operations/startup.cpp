#include "website/operations/startup.h"

#include <algorithm>
#include <thread>

#include "common/text.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "platform/system_info.h"
#include "platform/text_codec.h"
#include "website/intake/process_state.h"
#include "website/intake/startup_settings.h"
#include "website/operations/heartbeat.h"
#include "website/operations/server.h"

namespace zelmor {

namespace {

// Request workers run on a fixed pool: enough threads that a few slow
// handlers or disks do not stall everyone, few enough that a burst of
// arrivals never creates unbounded threads.
constexpr int kMinWorkers = 8;
constexpr int kWorkersPerCore = 4;
// A predecessor (self-restart, recovery) may still hold the port for a
// moment: keep trying this long, this often.
constexpr int64_t kBindPatienceMs = 60 * 1000;
constexpr int kBindRetryMs = 100;

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool BindWithPatience(Server& server, int port) {
  int64_t deadline = platform::TickCount() + kBindPatienceMs;
  while (!server.Listen(port)) {
    if (platform::TickCount() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kBindRetryMs));
  }
  return true;
}

}  // namespace

int RunWebsite(const std::vector<std::string>& args) {
  ProcessState& process = Process();
  process.OwnPath = platform::ExecutablePath();
  process.InstanceFolder = FolderOf(process.OwnPath);
  WriteHeartbeat();

  if (args.size() < 4) {
    platform::ShowMessage("ZELMOR",
                          platform::Utf8ToGb18030("无效的命令行参数。\r\n请不要直接启动此应用程序。"),
                          platform::MessageIcon::kError);
    return 0;
  }

  // Command line.
  process.Port = static_cast<int>(LeadingInteger(args[0]));
  process.SiteDirectory = args[1];
  process.ServerDirectory = args[2];
  process.Manual = LeadingInteger(args[3]) > 0;
  process.Arguments.assign(args.begin(), args.begin() + 4);
  process.Arguments[3] = "0";

  // Settings read once.
  std::string free_time_message;
  process.Settings = ReadStartupSettings(free_time_message);
  if (!free_time_message.empty())
    platform::ShowMessage(platform::kDefaultMessageTitle, free_time_message,
                          platform::MessageIcon::kInformation);
  LoadApiTable(process);
  std::string tmp = process.ServerDirectory + "/Tmp";
  if (!platform::IsDirectory(tmp)) platform::CreateDirectory(tmp);

  // Serve.
  platform::EventLoop loop;
  int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  Server server(loop, std::max(kMinWorkers, kWorkersPerCore * cores));
  if (!BindWithPatience(server, process.Port))
    platform::ShowMessage("ZELMOR", "Port " + std::to_string(process.Port) + " cannot be bound.",
                          platform::MessageIcon::kError);
  loop.OnTerminate([&] {
    server.StopListening();
    server.CloseAllClients();
    loop.Stop();
  });
  loop.Run();
  WriteHeartbeat();
  return 0;
}

}  // namespace zelmor
