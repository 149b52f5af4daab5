// zelmorctl end to end: the built command and monitor in a temporary monitor
// directory, the monitor headless. Each command's effect is seen where it
// lands (the sites' answers, the processes, the registry file) and in the
// supervision log line it causes; every refusal exits non-zero and writes
// nothing; without a monitor the command edits the files or says that none
// runs; reload and SIGHUP follow the registry on disk; another account is
// kept out of the control socket. Every process is ended by its id.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "tests/e2e/monitor_directory.h"

namespace zelmor::e2e {
namespace {

// A command that never ends by itself (log -f) is ended by the test; one
// that should end is given this long.
constexpr int kCommandMs = 120000;

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args`, its output in files beside the monitor
// directory; as account `uid` when it is not -1 (the test runs as root).
Ran RunProgram(const MonitorDirectory& monitor, const std::string& program,
               const std::vector<std::string>& args, int uid = -1) {
  fs::path work = monitor.dir().parent_path();
  std::string out = (work / "command.out").string();
  std::string err = (work / "command.err").string();
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 ||
                     ::setuid(static_cast<uid_t>(uid)) != 0))
      ::_exit(126);
    ::execve(raw[0], raw.data(), environ);
    ::_exit(127);
  }
  Ran ran;
  ran.code = MonitorDirectory::WaitExit(pid, kCommandMs);
  if (ran.code == -1) {
    ::kill(pid, SIGKILL);
    MonitorDirectory::WaitExit(pid, kExitMs);
  }
  ran.out = ReadText(out);
  ran.err = ReadText(err);
  return ran;
}

Ran Zelmorctl(const MonitorDirectory& monitor, std::vector<std::string> args, int uid = -1) {
  args.insert(args.begin(), {"--dir", monitor.dir().string()});
  return RunProgram(monitor, BinDir() + "/zelmorctl", args, uid);
}

// Every entry under the folder, with its size: what a command must not change.
std::string Listing(const fs::path& folder) {
  std::string listing;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    listing += entry.path().string();
    if (entry.is_regular_file()) listing += " " + std::to_string(entry.file_size());
    listing += "\n";
  }
  return listing;
}

std::string Registry(const MonitorDirectory& monitor) {
  return ReadText(monitor.dir() / "WebList.ini");
}

bool Serves(int port, const std::string& body) { return Get(port, "/") == body; }

// A port for a site: below the system's own range of free ports, as the
// site editor allows no port above 32767; one that can be bound now.
int EditorPort() {
  static int next = 20000 + ::getpid() % 5000;
  for (; next <= 32767; ++next) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(next));
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return next++;
  }
  return 0;
}

// Site A (Alpha) registered and started with the monitor.
class CtlTest : public ::testing::Test {
 protected:
  void StartWithSiteA() {
    port_a_ = EditorPort();
    RegisterSite(monitor_, port_a_, monitor_.Site("a"),
                 "[General]\nAutoRunSrv=1\nCheckInterval=1\n[Cache]\nClearAfterStarted=0\n");
    // The templates a new site's instance folder gets.
    fs::copy_file(fs::path(SourceDir()) / "examples" / "RunDll.xml", monitor_.dir() / "RunDll.xml");
    monitor_pid_ = monitor_.Start();
    ASSERT_GT(monitor_pid_, 0);
    ASSERT_TRUE(WaitFor([&] { return Serves(port_a_, "site a"); }, kStartMs)) << monitor_.Stderr();
    ASSERT_TRUE(WaitFor([&] { return fs::exists(monitor_.dir() / ".monitor.sock"); }, kStartMs));
  }
  bool Logged(const std::string& line) {
    return WaitFor([&] { return monitor_.Log().find(line) != std::string::npos; }, kStartMs);
  }

  MonitorDirectory monitor_;
  pid_t monitor_pid_ = -1;
  int port_a_ = 0;
};

TEST_F(CtlTest, HelpVersionAndWrongArgumentsWriteNothing) {
  std::string before = Listing(monitor_.dir());
  Ran help = Zelmorctl(monitor_, {"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: zelmorctl ")) << help.out;
  Ran version = Zelmorctl(monitor_, {"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("zelmorctl [0-9.]+\n"))) << version.out;
  for (std::vector<std::string> wrong : {std::vector<std::string>{"frobnicate"},
                                         {"status", "--bogus"}, {}, {"add", "A"}}) {
    Ran ran = Zelmorctl(monitor_, wrong);
    EXPECT_EQ(ran.code, 2);
    EXPECT_NE(ran.err.find("Usage: zelmorctl "), std::string::npos) << ran.err;
  }

  const std::string program = (monitor_.dir() / "monitor").string();
  Ran monitor_help = RunProgram(monitor_, program, {"--help"});
  EXPECT_EQ(monitor_help.code, 0);
  EXPECT_TRUE(monitor_help.out.starts_with("Usage: monitor")) << monitor_help.out;
  Ran monitor_version = RunProgram(monitor_, program, {"--version"});
  EXPECT_EQ(monitor_version.code, 0);
  EXPECT_EQ(monitor_version.out, "monitor (Morvantel服务器监测系统) 1.1.1.0\n");
  Ran monitor_wrong = RunProgram(monitor_, program, {"-platform", "offscreen"});
  EXPECT_EQ(monitor_wrong.code, 2);
  EXPECT_TRUE(monitor_wrong.err.starts_with("monitor: unknown argument -platform\n\nUsage:"));
  EXPECT_EQ(Listing(monitor_.dir()), before) << "no lock, no registry, no log";
}

TEST_F(CtlTest, SitesAreAddedStartedStoppedAndRemovedWithTheirLogLines) {
  ASSERT_NO_FATAL_FAILURE(StartWithSiteA());
  fs::path site_b = monitor_.Site("b");
  int port_b = EditorPort();

  // status: a table, and JSON for scripts.
  ASSERT_TRUE(WaitFor([&] { return Zelmorctl(monitor_, {"status", "A"}).out.find("running") !=
                                   std::string::npos; },
                      kStartMs));
  Ran json = Zelmorctl(monitor_, {"status", "--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_NE(json.out.find("{\"id\": \"A\", \"name\": \"Alpha\", \"port\": " +
                          std::to_string(port_a_) + ", \"source\": \"" +
                          (monitor_.dir().parent_path() / "a").string() +
                          "\", \"autorun\": true, \"state\": \"running\", \"pid\": " +
                          std::to_string(OnlyInstance(monitor_, "A"))),
            std::string::npos)
      << json.out;

  Ran add = Zelmorctl(monitor_, {"add", "B", "--port", std::to_string(port_b), "--source",
                                 site_b.string(), "--name", "Beta"});
  EXPECT_EQ(add.code, 0) << add.err;
  EXPECT_NE(Registry(monitor_).find("[B]"), std::string::npos) << "saved at once";
  EXPECT_EQ(ReadText(monitor_.dir() / "Pool" / "B" / "RunDll.xml"),
            ReadText(monitor_.dir() / "RunDll.xml"))
      << "the templates copied";
  EXPECT_TRUE(Logged("site added B (Beta): by the operator, port " + std::to_string(port_b)));
  EXPECT_TRUE(Get(port_b, "/").empty()) << "added, not started";

  EXPECT_EQ(Zelmorctl(monitor_, {"start", "B"}).code, 0);
  EXPECT_TRUE(WaitFor([&] { return Serves(port_b, "site b"); }, kStartMs));
  EXPECT_TRUE(Logged("site started B (Beta): by the operator\n"));
  pid_t first = OnlyInstance(monitor_, "B");

  EXPECT_EQ(Zelmorctl(monitor_, {"restart", "B"}).code, 0);
  EXPECT_TRUE(WaitFor([&] {
    pid_t now = OnlyInstance(monitor_, "B");
    return now != 0 && now != first && Serves(port_b, "site b");
  }, kStartMs));
  EXPECT_TRUE(Logged("site started B (Beta): restarted by the operator\n"));

  Ran stop = Zelmorctl(monitor_, {"stop", "B"});
  EXPECT_EQ(stop.code, 0);
  EXPECT_EQ(stop.out, "stopped B\n");
  EXPECT_TRUE(WaitFor([&] { return monitor_.Instances("B").empty(); }, kExitMs));
  EXPECT_TRUE(Logged("site stopped B (Beta): by the operator\n"));
  Ran status = Zelmorctl(monitor_, {"status", "B"});
  EXPECT_TRUE(std::regex_search(status.out, std::regex("\nB +Beta +[0-9]+ +stopped +- ")))
      << status.out;

  Ran set = Zelmorctl(monitor_, {"set", "B", "--name", "Bravo"});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_NE(Registry(monitor_).find("Name=\"Bravo\""), std::string::npos);
  EXPECT_TRUE(Logged("site changed B (Bravo): by the operator"));

  EXPECT_EQ(Zelmorctl(monitor_, {"remove", "B"}).code, 0);
  EXPECT_EQ(Registry(monitor_).find("Run=\"A,B,\""), std::string::npos);
  EXPECT_NE(Registry(monitor_).find("Run=\"A,\""), std::string::npos);
  EXPECT_TRUE(Logged("site removed B (Bravo): by the operator\n"));

  // The log of one site, from the command.
  Ran log = Zelmorctl(monitor_, {"log", "B", "-n", "100"});
  EXPECT_EQ(log.code, 0);
  EXPECT_NE(log.out.find("site started B (Beta): restarted by the operator"), std::string::npos);
  EXPECT_EQ(log.out.find(" A (Alpha)"), std::string::npos) << log.out;

  EXPECT_EQ(Zelmorctl(monitor_, {"clean", "global"}).code, 0);
  EXPECT_TRUE(Logged("cleaning global: by the operator, "));
  EXPECT_TRUE(Serves(port_a_, "site a")) << "A ran on through it all";
}

TEST_F(CtlTest, EveryRefusalExitsNonZeroAndWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartWithSiteA());
  fs::path site_b = monitor_.Site("b");
  std::string port_b = std::to_string(EditorPort());
  // What a command could have written (the running site writes its own
  // logs and spool meanwhile).
  auto footprint = [&] {
    std::string text = Registry(monitor_) + Listing(site_b);
    for (const auto& entry : fs::directory_iterator(monitor_.dir() / "Pool"))
      text += entry.path().filename().string() + "\n";
    return text;
  };
  std::string before = footprint();
  std::string log = monitor_.Log();
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"add", "B", "--port", std::to_string(port_a_), "--source", site_b.string()},
       "add refused: 端口不合法: 端口 " + std::to_string(port_a_) + " 已被服务器 Alpha (A) 使用"},
      {{"add", "B", "--port", port_b, "--source", (site_b / "missing").string()},
       "add refused: the folder " + (site_b / "missing").string() + " does not exist"},
      {{"add", "B", "--port", port_b + "x", "--source", site_b.string()},
       "add refused: the port is a number of at most 5 digits"},
      {{"add", "B", "--port", "40000", "--source", site_b.string()},
       "add refused: 端口不合法: 服务器端口必须介于1至32767之间"},
      {{"add", "a", "--port", port_b, "--source", site_b.string()}, "add refused: 编号已使用"},
      {{"add", "B", "--port", "0", "--source", site_b.string(), "--autorun"},
       "add refused: 不能自动运行"},
      {{"add", "TOOLONGID", "--port", port_b, "--source", site_b.string()},
       "add refused: the id is longer than 8 bytes"},
      {{"add", "B,C", "--port", port_b, "--source", site_b.string()}, "add refused: 不支持"},
      {{"set", "A", "--source", (site_b / "missing").string()}, "set refused: the folder"},
      {{"set", "X", "--name", "x"}, "no site X"},
      {{"remove", "X"}, "no site X"},
      {{"start", "X"}, "no site X"},
      {{"clean", "X"}, "no site X"},
  };
  for (const Case& c : cases) {
    Ran ran = Zelmorctl(monitor_, c.args);
    EXPECT_EQ(ran.code, 1) << c.args[0] << " " << c.args[1];
    EXPECT_NE(ran.err.find(c.says), std::string::npos) << ran.err;
    EXPECT_EQ(footprint(), before) << c.says;
  }
  EXPECT_EQ(monitor_.Log(), log) << "no line for what was not done";
  EXPECT_TRUE(Serves(port_a_, "site a"));
}

TEST_F(CtlTest, WithoutAMonitorTheFilesAreEditedAndNothingIsStarted) {
  fs::path site_b = monitor_.Site("b");
  int port_b = EditorPort();
  Ran add = Zelmorctl(monitor_, {"add", "B", "--port", std::to_string(port_b), "--source",
                                 site_b.string(), "--autorun"});
  EXPECT_EQ(add.code, 0) << add.err;
  EXPECT_NE(Registry(monitor_).find("Run=\"B,\""), std::string::npos);
  EXPECT_NE(monitor_.Log().find("site added B (NoName): by the operator, port " +
                                std::to_string(port_b)),
            std::string::npos)
      << monitor_.Log();
  EXPECT_EQ(Zelmorctl(monitor_, {"set", "B", "--name", "Beta"}).code, 0);

  for (const char* needs : {"start", "stop", "restart"}) {
    Ran ran = Zelmorctl(monitor_, {needs, "B"});
    EXPECT_EQ(ran.code, 3) << needs;
    EXPECT_NE(ran.err.find("no monitor runs in " + monitor_.dir().string()), std::string::npos);
  }
  EXPECT_EQ(Zelmorctl(monitor_, {"reload"}).code, 3);
  Ran status = Zelmorctl(monitor_, {"status"});
  EXPECT_EQ(status.code, 3);
  EXPECT_TRUE(std::regex_search(status.out, std::regex("\nB +Beta +[0-9]+ +stopped"))) << status.out;
  EXPECT_TRUE(Get(port_b, "/").empty());
  EXPECT_FALSE(fs::exists(monitor_.dir() / ".monitor.sock"));

  // The next monitor starts what the command registered.
  WriteText(monitor_.dir() / "Websys.ini", "[General]\nAutoRunSrv=1\n");
  ASSERT_GT(monitor_.Start(), 0);
  EXPECT_TRUE(WaitFor([&] { return Serves(port_b, "site b"); }, kStartMs)) << monitor_.Stderr();
  EXPECT_EQ(Zelmorctl(monitor_, {"remove", "B"}).code, 0) << "now through the monitor";
  EXPECT_TRUE(WaitFor([&] { return Get(port_b, "/").empty(); }, kExitMs));
}

TEST_F(CtlTest, ReloadAndSighupFollowTheRegistryOnDisk) {
  ASSERT_NO_FATAL_FAILURE(StartWithSiteA());
  fs::path a = monitor_.dir().parent_path() / "a";
  fs::path b = monitor_.Site("b");
  fs::path c = monitor_.Site("c");
  int port_b = EditorPort(), port_c = EditorPort(), port_c2 = EditorPort();
  auto write = [&](const std::string& run, const std::string& sections) {
    WriteText(monitor_.dir() / "WebList.ini", "[List]\nRun=" + run + "\n" + sections);
  };
  auto section = [](const std::string& id, int port, const fs::path& folder) {
    return "[" + id + "]\nName=" + (id == "A" ? "Alpha" : id) + "\nPort=" + std::to_string(port) +
           "\nSource=" + folder.string() + "\nAutoRun=1\n";
  };

  // Added B and C; A unchanged.
  write("A,B,C", section("A", port_a_, a) + section("B", port_b, b) + section("C", port_c, c));
  pid_t a_pid = OnlyInstance(monitor_, "A");
  Ran reload = Zelmorctl(monitor_, {"reload"});
  EXPECT_EQ(reload.code, 0) << reload.err;
  EXPECT_TRUE(WaitFor([&] { return Serves(port_b, "site b") && Serves(port_c, "site c"); },
                      kStartMs));
  EXPECT_EQ(OnlyInstance(monitor_, "A"), a_pid) << "unchanged: untouched";
  EXPECT_TRUE(Logged("site started B (B): added, by the operator\n"));
  EXPECT_TRUE(Logged("registry reloaded: by the operator, 2 added, 0 removed, 0 changed\n"));

  // By signal: A removed, C on another port.
  write("B,C", section("B", port_b, b) + section("C", port_c2, c));
  ASSERT_EQ(::kill(monitor_pid_, SIGHUP), 0);
  EXPECT_TRUE(WaitFor([&] { return Serves(port_c2, "site c"); }, kStartMs)) << monitor_.Stderr();
  EXPECT_TRUE(WaitFor([&] { return Get(port_a_, "/").empty() && Get(port_c, "/").empty(); },
                      kStartMs));
  EXPECT_TRUE(Serves(port_b, "site b"));
  EXPECT_TRUE(Logged("site stopped A (Alpha): removed, on a signal (SIGHUP)\n"));
  EXPECT_TRUE(Logged("site started C (C): changed, on a signal (SIGHUP)\n"));
  EXPECT_TRUE(Logged("registry reloaded: on a signal (SIGHUP), 0 added, 1 removed, 1 changed\n"));
  EXPECT_EQ(::kill(monitor_pid_, 0), 0) << "the monitor runs on";
  EXPECT_EQ(MonitorDirectory::WaitExit(monitor_pid_, 0), -1);

  // At the end the registry is the file's, not an older picture of it.
  EXPECT_EQ(monitor_.StopMonitor(), 0);
  EXPECT_NE(Registry(monitor_).find("Run=\"B,C,\""), std::string::npos) << Registry(monitor_);
}

TEST_F(CtlTest, HandEditedEntriesThatCouldOnlyRunWrongAreNotStarted) {
  int port = EditorPort(), port_d = EditorPort();
  fs::path a = monitor_.Site("a");
  WriteText(monitor_.dir() / "WebList.ini",
            "[List]\nRun=A,B,C,D,E\n"
            "[A]\nName=Alpha\nPort=" + std::to_string(port) + "\nSource=" + a.string() +
                "\nAutoRun=1\n"
                "[B]\nPort=" + std::to_string(port) + "\nSource=" + monitor_.Site("b").string() +
                "\nAutoRun=1\n"
                "[C]\nPort=70000\nSource=" + a.string() + "\nAutoRun=1\n"
                "[D]\nPort=" + std::to_string(port_d) + "x83\nSource=" + monitor_.Site("d").string() +
                "\nAutoRun=1\n"
                "[E]\nPort=" + std::to_string(EditorPort()) + "\nSource=/nonexistent/e\nAutoRun=1\n");
  WriteText(monitor_.dir() / "Websys.ini", "[General]\nAutoRunSrv=1\n");

  Ran check = Zelmorctl(monitor_, {"check"});
  EXPECT_EQ(check.code, 1);
  std::string list = (monitor_.dir() / "WebList.ini").string();
  for (const std::string& problem :
       {list + ":9: port " + std::to_string(port) + " is also the port of A (line 5)",
        list + ":13: port 70000 is outside 1..65535 (0 is no port)",
        list + ":17: the port \"" + std::to_string(port_d) + "x83\" read as " +
            std::to_string(port_d),
        list + ":22: the folder /nonexistent/e of E does not exist"})
    EXPECT_NE(check.out.find(problem), std::string::npos) << problem << "\n" << check.out;

  ASSERT_GT(monitor_.Start(), 0);
  EXPECT_TRUE(WaitFor([&] { return Serves(port, "site a") && Serves(port_d, "site d"); }, kStartMs))
      << monitor_.Stderr();
  EXPECT_TRUE(Logged("start refused B (NoName): at start-up, port " + std::to_string(port) +
                     " is also the port of Alpha (A)\n"));
  EXPECT_TRUE(Logged("start refused C (NoName): at start-up, port 70000 is outside 1..65535"));
  EXPECT_TRUE(Logged("registry D (NoName): port \"" + std::to_string(port_d) + "x83\" read as " +
                     std::to_string(port_d) + ", at start-up\n"));
  EXPECT_TRUE(Logged("start refused E (NoName): at start-up, the folder /nonexistent/e does not "
                     "exist\n"));
  EXPECT_TRUE(monitor_.Instances("B").empty());
  EXPECT_TRUE(monitor_.Instances("C").empty());
  EXPECT_TRUE(monitor_.Instances("E").empty());
  Ran status = Zelmorctl(monitor_, {"status", "B"});
  EXPECT_TRUE(std::regex_search(status.out, std::regex("\nB +NoName +[0-9]+ +stopped")))
      << status.out;
}

// A sound directory (site A with the example registries and handlers) and,
// case by case, one broken file in it: check names that file with a line
// and exits 1, starting nothing; the sound directory checks clean.
TEST_F(CtlTest, CheckNamesEachBrokenFileWithItsLine) {
  fs::path examples = fs::path(SourceDir()) / "examples";
  fs::path dir = monitor_.dir();
  fs::path instance = dir / "Pool" / "A";
  fs::create_directories(dir / "DLL");
  for (const char* name : {"handler_api.so", "handler_upload.so"})
    fs::copy_file(fs::path(LibDir()) / name, dir / "DLL" / name);
  fs::create_directories(instance);
  for (const char* name : {"RunDll.xml", "ApiDll.xml", "HostControl.ini"})
    fs::copy_file(examples / name, instance / name);
  // B is registered without a port or a folder: served by nothing, it has
  // nothing to check.
  WriteText(dir / "WebList.ini", "[List]\nRun=A,B\n[A]\nName=Alpha\nPort=" +
                                     std::to_string(EditorPort()) + "\nSource=" +
                                     monitor_.Site("a").string() + "\nAutoRun=1\n[B]\nPort=0\n");

  Ran sound = Zelmorctl(monitor_, {"check"});
  EXPECT_EQ(sound.code, 0) << sound.out << sound.err;
  EXPECT_EQ(sound.out, "");
  EXPECT_NE(sound.err.find("no problems in " + dir.string() + " (1 site checked)"),
            std::string::npos)
      << sound.err;

  std::string api = ReadText(instance / "ApiDll.xml");
  std::string file_entry = api.substr(api.find("<file>"), api.find("</file>") + 7 - api.find("<file>"));
  std::string time_entry = api.substr(api.find("<time>"), api.find("</time>") + 7 - api.find("<time>"));
  std::string swapped = api;
  swapped.replace(swapped.find(time_entry), time_entry.size(), file_entry);
  swapped.replace(swapped.find(file_entry), file_entry.size(), time_entry);
  std::string outside = api;
  outside.replace(outside.find("handler_api.so"), 14, "../../evil.so");
  std::string missing_link = api;
  missing_link.replace(missing_link.find("handler_api.so"), 14, "missing.so");
  struct Case {
    const char* name;
    fs::path file;
    std::string text;
  };
  const Case cases[] = {
      {"a port twice in the registry", dir / "WebList.ini",
       "[List]\nRun=A,B\n[A]\nPort=8081\nSource=" + (monitor_.dir().parent_path() / "a").string() +
           "\n[B]\nPort=8081\nSource=" + (monitor_.dir().parent_path() / "a").string() + "\n"},
      {"XML that does not parse", instance / "RunDll.xml", "<Main><Post>upload</Post><list>"},
      {"entries out of order", instance / "ApiDll.xml", swapped},
      {"a Link outside DLL/", instance / "ApiDll.xml", outside},
      {"a Link that is missing", instance / "ApiDll.xml", missing_link},
      {"HTTPS without its files", instance / "Global.ini",
       "[Tls]\nPort=" + std::to_string(EditorPort()) + "\nCertificate=tls/missing.pem\nKey=tls/missing.key\n"},
  };
  for (const Case& c : cases) {
    std::string before = fs::exists(c.file) ? ReadText(c.file) : std::string();
    bool existed = fs::exists(c.file);
    WriteText(c.file, c.text);
    Ran ran = Zelmorctl(monitor_, {"check"});
    EXPECT_EQ(ran.code, 1) << c.name << "\n" << ran.out << ran.err;
    EXPECT_TRUE(std::regex_search(ran.out, std::regex("(^|\n)" + c.file.string() + ":[0-9]+: ")))
        << c.name << "\n" << ran.out;
    if (existed) {
      WriteText(c.file, before);
    } else {
      fs::remove(c.file);
    }
  }
  EXPECT_TRUE(monitor_.Instances("A").empty()) << "check starts nothing";
  EXPECT_FALSE(fs::exists(instance / "beat.log"));
  EXPECT_EQ(Zelmorctl(monitor_, {"check"}).code, 0) << "sound again";
}

TEST_F(CtlTest, FollowingTheLogShowsWhatHappensNext) {
  ASSERT_NO_FATAL_FAILURE(StartWithSiteA());
  fs::path out = monitor_.dir().parent_path() / "follow.out";
  pid_t follower = ::fork();
  if (follower == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    std::string program = BinDir() + "/zelmorctl";
    std::string dir = monitor_.dir().string();
    ::execl(program.c_str(), program.c_str(), "--dir", dir.c_str(), "log", "A", "-n", "1", "-f",
            nullptr);
    ::_exit(127);
  }
  EXPECT_TRUE(WaitFor([&] { return !ReadText(out).empty(); }, kStartMs)) << "the last line";
  Zelmorctl(monitor_, {"stop", "A"});
  EXPECT_TRUE(WaitFor([&] {
    return ReadText(out).find("site stopped A (Alpha): by the operator\n") != std::string::npos;
  }, kStartMs)) << ReadText(out);
  ::kill(follower, SIGTERM);
  MonitorDirectory::WaitExit(follower, kExitMs);
}

// A local client that connects and says nothing, or floods the socket with
// a line that never ends, is cut off by its deadline or the request limit;
// the monitor goes on serving the command, and its sites.
TEST_F(CtlTest, ASilentOrFloodingClientHoldsUpNoOne) {
  ASSERT_NO_FATAL_FAILURE(StartWithSiteA());
  auto connect = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                  (monitor_.dir() / ".monitor.sock").c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  int silent = connect();
  int flood = connect();
  std::thread flooder([flood] {
    std::string garbage(64 * 1024, 'x');
    while (::send(flood, garbage.data(), garbage.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  Ran stop = Zelmorctl(monitor_, {"stop", "A"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_TRUE(WaitFor([&] { return Get(port_a_, "/").empty(); }, kExitMs));
  char byte;
  EXPECT_LE(::recv(silent, &byte, 1, 0), 0) << "cut off without an answer";
  flooder.join();  // its connection was closed under it
  ::close(silent);
  ::close(flood);
  EXPECT_EQ(Zelmorctl(monitor_, {"start", "A"}).code, 0);
  EXPECT_TRUE(WaitFor([&] { return Serves(port_a_, "site a"); }, kStartMs));
}

// As root: the command run as another account (nobody) in a child of its own.
TEST_F(CtlTest, AnotherAccountIsKeptOutOfTheControlSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the command as another account";
  ASSERT_NO_FATAL_FAILURE(StartWithSiteA());
  ::chmod(monitor_.dir().parent_path().c_str(), 0755);
  ::chmod(monitor_.dir().c_str(), 0755);
  constexpr int kNobody = 65534;

  Ran by_mode = Zelmorctl(monitor_, {"stop", "A"}, kNobody);
  EXPECT_EQ(by_mode.code, 4) << by_mode.err;
  EXPECT_NE(by_mode.err.find("only root and root may control"), std::string::npos) << by_mode.err;

  // Past the file's mode, the monitor itself asks who it is.
  ASSERT_EQ(::chmod((monitor_.dir() / ".monitor.sock").c_str(), 0666), 0);
  Ran by_credentials = Zelmorctl(monitor_, {"stop", "A"}, kNobody);
  EXPECT_EQ(by_credentials.code, 4) << by_credentials.err;
  EXPECT_NE(by_credentials.err.find("only root and root may control this monitor, not nobody"),
            std::string::npos)
      << by_credentials.err;
  EXPECT_TRUE(Serves(port_a_, "site a"));
  EXPECT_EQ(monitor_.Log().find("site stopped A"), std::string::npos);
}

TEST_F(CtlTest, TheMonitorOfTheInstalledProgramsFolderSaysWhereTheServiceRuns) {
  WriteText(monitor_.dir() / "service-directory", "/var/lib/zelmor\n");
  std::string before = Listing(monitor_.dir());
  Ran ran = RunProgram(monitor_, (monitor_.dir() / "monitor").string(), {});
  EXPECT_EQ(ran.code, 1);
  EXPECT_NE(ran.err.find("holds the installed programs, not a server directory. The service "
                         "zelmor runs the monitor of /var/lib/zelmor"),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(Listing(monitor_.dir()), before);
}

TEST_F(CtlTest, ASecondMonitorNamesTheFirstAndAnotherAccountSaysWhyItCannot) {
  ASSERT_NO_FATAL_FAILURE(StartWithSiteA());
  const std::string program = (monitor_.dir() / "monitor").string();
  Ran second = RunProgram(monitor_, program, {});
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.err, "monitor: already running in " + monitor_.dir().string() + " (process " +
                            std::to_string(monitor_pid_) + ")\n");
  if (::geteuid() != 0) return;
  ::chmod(monitor_.dir().parent_path().c_str(), 0755);
  ::chmod(monitor_.dir().c_str(), 0755);
  Ran other = RunProgram(monitor_, program, {}, 65534);
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.err, "monitor: cannot take the lock " +
                           (monitor_.dir() / ".monitor.lock").string() + ": Permission denied\n");
}

}  // namespace
}  // namespace zelmor::e2e
