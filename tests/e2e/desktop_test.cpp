// The monitor on a real X server (Xvfb) with a real tray host (trayer),
// driven like a person would: the close box (the WM_DELETE_WINDOW message a
// window manager sends for it) and clicks on the tray icon (xdotool). The
// tray starts after the monitor, goes away and comes back. No window
// manager runs, so a minimised window stays mapped: what the tests demand
// is that the window is never withdrawn while nothing could bring it back.
// Every wait is a bounded poll for a state; each process is ended by id.
#include <gtest/gtest.h>
#include <poll.h>

#include "tests/e2e/monitor_directory.h"
#include "tests/e2e/virtual_display.h"

// Xlib's macros (None, Bool, Status) would break the headers above: last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zelmor::e2e {
namespace {

constexpr int kXMs = 20000;
// Closes in a row on a running tray: a fault that leaves the window up one
// time in three goes unseen in ten closes once in about 57 runs
// ((2/3)^10).
constexpr int kCloses = 10;

bool Installed(const char* program) { return ::access(program, X_OK) == 0; }

// Starts `argv` with DISPLAY set.
pid_t SpawnOn(const std::string& display, std::vector<std::string> argv) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("DISPLAY=")) env.emplace_back(*e);
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void Stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (MonitorDirectory::WaitExit(pid, 5000) == -1) {
    ::kill(pid, SIGKILL);
    MonitorDirectory::WaitExit(pid, 5000);
  }
  pid = -1;
}

// An X server of its own on a display number it picks itself, and a client
// connection to it for looking at windows.
class XServer {
 public:
  XServer() {
    if (!server_.name().empty()) display_ = XOpenDisplay(server_.name().c_str());
  }
  ~XServer() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  const std::string& name() const { return server_.name(); }

  // The main window "服务器监测系统" (a top-level window), or 0.
  Window MainWindow() {
    for (Window w : Children(DefaultRootWindow(display_)))
      if (Utf8Name(w) == "服务器监测系统") return w;
    return 0;
  }
  bool Viewable(Window w) {
    XWindowAttributes attributes{};
    XSync(display_, False);
    return w != 0 && XGetWindowAttributes(display_, w, &attributes) != 0 &&
           attributes.map_state == IsViewable;
  }
  // The monitor's icon as the tray holds it: a window of class "monitor"
  // inside trayer's window; 0 when no tray holds it.
  Window TrayIcon() {
    for (Window top : Children(DefaultRootWindow(display_)))
      if (Class(top) == "trayer")
        if (Window icon = Find(top, [&](Window w) { return Class(w) == "monitor"; })) return icon;
    return 0;
  }
  // Whether a tray runs: some client owns the system tray selection of the
  // screen, where a program that starts now finds it.
  bool TrayReady() {
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_));
    return XGetSelectionOwner(display_, XInternAtom(display_, selection.c_str(), False)) != None;
  }
  // What the close box of a window manager sends.
  void PressCloseBox(Window w) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  std::vector<Window> Children(Window parent) {
    Window root, up, *children = nullptr;
    unsigned count = 0;
    std::vector<Window> list;
    if (XQueryTree(display_, parent, &root, &up, &children, &count) == 0) return list;
    list.assign(children, children + count);
    if (children != nullptr) XFree(children);
    return list;
  }
  Window Find(Window top, const std::function<bool(Window)>& match) {
    for (Window w : Children(top)) {
      if (match(w)) return w;
      if (Window found = Find(w, match)) return found;
    }
    return 0;
  }
  std::string Class(Window w) {
    XClassHint hint{};
    if (XGetClassHint(display_, w, &hint) == 0) return "";
    std::string name = hint.res_class != nullptr ? hint.res_class : "";
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return name;
  }
  std::string Utf8Name(Window w) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    Atom name = XInternAtom(display_, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    std::string text;
    if (XGetWindowProperty(display_, w, name, 0, 256, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      text.assign(reinterpret_cast<char*>(data), count);
    }
    if (data != nullptr) XFree(data);
    return text;
  }

  VirtualDisplay server_;
  Display* display_ = nullptr;
};

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/trayer", "/usr/bin/xdotool"})
      ASSERT_TRUE(Installed(program)) << program << " is missing: scripts/deps test installs it";
    ASSERT_TRUE(x_.ok()) << "Xvfb did not start";
    monitor_.UseDisplay(x_.name());
  }
  void TearDown() override {
    monitor_.StopMonitor();
    Stop(tray_);
  }
  void StartTray() {
    tray_ = SpawnOn(x_.name(), {"/usr/bin/trayer", "--edge", "top", "--align", "right",
                                "--widthtype", "request", "--height", "24"});
  }
  void ClickTrayIcon() {
    std::string icon = std::to_string(x_.TrayIcon());
    pid_t pid = SpawnOn(
        x_.name(), {"/usr/bin/xdotool", "mousemove", "--window", icon, "4", "4", "click", "1"});
    MonitorDirectory::WaitExit(pid, kXMs);
  }
  // A site the monitor starts with itself, so the start sequence does real,
  // blocking work before the window appears.
  void RegisterSite(const std::string& websys) {
    e2e::RegisterSite(monitor_, port_, monitor_.Site("a"),
                      "[General]\nAutoRunSrv=1\nCheckInterval=1\n" + websys);
  }
  Window WaitForWindow() {
    Window window = 0;
    WaitFor([&] { return x_.Viewable(window = x_.MainWindow()); }, kStartMs);
    return window;
  }

  XServer x_;
  MonitorDirectory monitor_;
  int port_ = FreePort();
  pid_t tray_ = -1;
};

TEST_F(DesktopTest, TheIconGoesIntoATrayThatStartsLaterAndTheWindowIsNeverLost) {
  RegisterSite("");
  ASSERT_GT(monitor_.Start(), 0);
  Window window = WaitForWindow();
  ASSERT_NE(window, 0u) << monitor_.Stderr();

  // No tray: the close box minimises; the window stays within reach.
  x_.PressCloseBox(window);
  ASSERT_TRUE(WaitFor([&] { return Get(port_, "/") == "site a"; }, kStartMs));
  EXPECT_TRUE(x_.Viewable(window)) << "closed without a tray: never withdrawn";

  // The tray comes later: the icon appears in it, and brings the window back.
  StartTray();
  ASSERT_TRUE(WaitFor([&] { return x_.Viewable(x_.TrayIcon()); }, kXMs)) << "no icon in the tray";
  x_.PressCloseBox(window);
  ASSERT_TRUE(WaitFor([&] { return !x_.Viewable(window); }, kXMs)) << "hidden in the tray";
  ClickTrayIcon();
  ASSERT_TRUE(WaitFor([&] { return x_.Viewable(window); }, kXMs)) << "the icon shows it again";

  // Hidden when the tray goes away: shown minimised, so it can be found.
  x_.PressCloseBox(window);
  ASSERT_TRUE(WaitFor([&] { return !x_.Viewable(window); }, kXMs)) << "hidden again";
  Stop(tray_);
  EXPECT_TRUE(WaitFor([&] { return x_.Viewable(window); }, kXMs)) << "back when the tray left";

  // A tray that restarts gets the icon again.
  StartTray();
  EXPECT_TRUE(WaitFor([&] { return x_.Viewable(x_.TrayIcon()); }, kXMs)) << "icon after restart";
}

TEST_F(DesktopTest, ACloseBoxPressedAsSoonAsTheWindowAppearsIsNeverUndone) {
  StartTray();
  ASSERT_TRUE(WaitFor([&] { return tray_ > 0 && x_.TrayReady(); }, kXMs)) << "no tray";
  // The post-start cleaning, one second after start, removes this file:
  // when it is gone the start sequence and its first timers have run.
  WriteText(monitor_.dir() / "Tmp" / "marker", "x");
  RegisterSite("[Cache]\nAfterStartedValue=1\n");
  ASSERT_GT(monitor_.Start(), 0);
  Window window = WaitForWindow();
  ASSERT_NE(window, 0u) << monitor_.Stderr();
  x_.PressCloseBox(window);
  ASSERT_TRUE(WaitFor([&] { return !x_.Viewable(window); }, kXMs)) << "hidden in the tray";
  ASSERT_TRUE(WaitFor([&] { return Get(port_, "/") == "site a"; }, kStartMs));
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(monitor_.dir() / "Tmp" / "marker"); }, kStartMs));
  EXPECT_FALSE(x_.Viewable(window)) << "the start sequence showed it again";
}

TEST_F(DesktopTest, WithTheIconInATrayTheCloseBoxHidesTheWindowEveryTime) {
  StartTray();
  ASSERT_TRUE(WaitFor([&] { return tray_ > 0 && x_.TrayReady(); }, kXMs)) << "no tray";
  RegisterSite("");
  ASSERT_GT(monitor_.Start(), 0);
  Window window = WaitForWindow();
  ASSERT_NE(window, 0u) << monitor_.Stderr();
  ASSERT_TRUE(WaitFor([&] { return x_.Viewable(x_.TrayIcon()); }, kXMs)) << "no icon in the tray";
  for (int close = 1; close <= kCloses; ++close) {
    x_.PressCloseBox(window);
    ASSERT_TRUE(WaitFor([&] { return !x_.Viewable(window); }, kXMs))
        << "close " << close << " left the window up";
    ClickTrayIcon();
    ASSERT_TRUE(WaitFor([&] { return x_.Viewable(window); }, kXMs))
        << "after close " << close << " the icon did not show it again";
  }
}

TEST_F(DesktopTest, StartedInTheTrayWithoutATrayTheWindowIsMinimisedNotHidden) {
  RegisterSite("AutoRunSys=1\n");
  ASSERT_GT(monitor_.Start(), 0);
  Window window = WaitForWindow();
  EXPECT_NE(window, 0u) << "nothing visible at all: " << monitor_.Stderr();
}

}  // namespace
}  // namespace zelmor::e2e
