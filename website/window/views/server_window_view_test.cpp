// The server window over a real server: a control thread serving a site on
// a loopback port, real client sockets, and the window's views on this
// (the GUI) thread, as an instance started by hand runs them.
#include "website/window/views/server_window_view.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTest>
#include <atomic>
#include <functional>
#include <thread>

#include "platform/files/files.h"
#include "platform/net/event_loop.h"
#include "platform/qt/test_application.h"
#include "platform/qt/test_screenshot.h"
#include "tests/support/temp_dir.h"
#include "website/core/process_state.h"
#include "website/operations/request_list.h"
#include "website/operations/server.h"
#include "website/operations/server_window_host.h"

namespace zelmor::window::views {
namespace {

using platform::qt::ProcessEventsUntil;

// A client socket on 127.0.0.1 that sends one request and reads what comes
// back within a bounded wait.
class Client {
 public:
  // A blocking connect to loopback; failure is recorded rather than thrown, and the tests check
  // connected().
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a partial send
    // counts as failure.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads until `ms` passed or the peer closed; true when it closed.
  bool ReadUntilClosed(int ms, std::string* received = nullptr) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
      pollfd ready{fd_, POLLIN, 0};
      // Polls in 50 ms slices, so the elapsed-time check runs at least that often even when
      // nothing arrives.
      if (::poll(&ready, 1, 50) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // recv returning 0 means the peer closed; an error is treated the same way.
      if (n <= 0) return true;
      if (received) received->append(buffer, static_cast<std::size_t>(n));
    }
    return false;
  }

 private:
  int fd_;
  bool connected_ = false;
};

class ServerWindowViewTest : public ::testing::Test {
 protected:
  // The process-wide folders must be set before the server and the view use them; the destructor
  // clears them again.
  ServerWindowViewTest() {
    platform::qt::TestApplication();
    for (const char* folder : {"instance", "site"}) platform::CreateDirectory(dir_.File(folder));
    dir_.Write("site/index.html", "hello");
    Process().InstanceFolder = dir_.File("instance");
    Process().SiteDirectory = dir_.File("site");
    Process().ServerDirectory = dir_.path();

    Server::Hooks hooks;
    // The answered hook runs on the control thread and only queues; the window picks the request
    // up at its next drain.
    hooks.answered = [this](const AnsweredRequest& answered) { queue_.Queue(*answered.state); };
    // The clients hook runs on the control thread, which is why it goes through
    // PostClientsChanged.
    hooks.clients = [this] { view_->PostClientsChanged(); };
    server_.SetHooks(std::move(hooks));
    // Port 0 lets the system pick a free port, which the host then reports to the window.
    EXPECT_TRUE(server_.Listen(0));
    host_.SetListeningPort(server_.ListeningPort());
    view_ = std::make_unique<ServerWindowView>(
        ServerWindowStart{"Website - site (Port 0)", Process().InstanceFolder, ""}, host_);
    view_->Open();
    // The event loop starts only after the view is open, so no hook fires before view_ exists.
    control_ = std::thread([this] { loop_.Run(); });
  }

  ~ServerWindowViewTest() override {
    // Shutdown runs on the loop's own thread; join then waits for the loop to finish before the
    // fixture's members go away.
    loop_.Post([this] {
      server_.StopListening();
      server_.CloseAllClients();
      loop_.Stop();
    });
    control_.join();
    Process().InstanceFolder.clear();
    Process().SiteDirectory.clear();
    Process().ServerDirectory.clear();
  }

  int port() { return host_.ListeningPort(); }
  int Rows() const { return view_->main_window().request_list()->model()->rowCount(); }
  QString Cell(int row, int column) const {
    QAbstractItemModel* model = view_->main_window().request_list()->model();
    return model->data(model->index(row, column)).toString();
  }
  // GET `target` on a connection of its own, closed by the server.
  bool Get(const std::string& target) {
    Client client(port());
    return client.connected() &&
           client.Send("GET " + target +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n") &&
           client.ReadUntilClosed(30000);
  }

  zelmor::testing::TempDir dir_;
  RequestListQueue queue_;
  platform::EventLoop loop_;
  Server server_{loop_, ServerLimits{2, 2, 64}};
  std::atomic<bool> close_requested_{false};
  LoopWindowHost host_{loop_, server_, queue_, 0, [this] { close_requested_ = true; }};
  std::unique_ptr<ServerWindowView> view_;
  std::thread control_;
};

TEST_F(ServerWindowViewTest, AnsweredRequestsAppearAsRowsWhileTheServerServes) {
  EXPECT_TRUE(view_->main_window().isVisible());
  EXPECT_EQ(view_->main_window().countdown_dialog()->windowTitle(),
            QString::fromUtf8("隐藏程序 (Port %1)").arg(port()));

  ASSERT_TRUE(Get("/index.html?x=1"));
  ASSERT_TRUE(Get("/missing.html"));
  // Rows appear only at drain ticks, so the test pumps Qt events until both are in.
  ASSERT_TRUE(ProcessEventsUntil([this] { return Rows() == 2; }));
  EXPECT_EQ(Cell(0, 3), QStringLiteral("GET"));
  EXPECT_EQ(Cell(0, 4), QStringLiteral("/index.html"));
  EXPECT_EQ(Cell(0, 5), QStringLiteral("200 OK"));
  EXPECT_EQ(Cell(1, 4), QStringLiteral("/missing.html"));
  EXPECT_TRUE(Cell(1, 5).startsWith(QStringLiteral("404")));
  EXPECT_TRUE(Cell(0, 2).startsWith(QStringLiteral("127.0.0.1:")));

  // Both clients are gone; the list marks their lines offline.
  ASSERT_TRUE(ProcessEventsUntil([this] {
    QListWidget* clients = view_->main_window().client_list();
    return clients->count() >= 1 && clients->item(0)->text().startsWith("[Offline] ");
  }));

  // History off: the server goes on serving and no row is added.
  view_->main_window().history_item()->trigger();
  ASSERT_TRUE(Get("/index.html"));
  // Waits longer than the one-second drain period, so a row would have appeared by now if the
  // history still recorded.
  QTest::qWait(1500);  // past one drain
  EXPECT_EQ(Rows(), 2);
  EXPECT_FALSE(
      platform::qt::TestScreenshot(&view_->main_window(), "server_window_serving").empty());
}

TEST_F(ServerWindowViewTest, DisconnectSelectedClosesTheConnection) {
  Client client(port());
  ASSERT_TRUE(client.connected());
  QListWidget* clients = view_->main_window().client_list();
  // The connection shows up only after the server's clients hook posts a refresh.
  ASSERT_TRUE(ProcessEventsUntil([clients] { return clients->count() == 1; }));
  EXPECT_TRUE(clients->item(0)->text().startsWith("127.0.0.1:"));
  clients->setCurrentRow(0);
  view_->main_window().disconnect_selected_item()->trigger();
  // Disconnecting through the menu must make the server close the real socket.
  EXPECT_TRUE(client.ReadUntilClosed(30000));
  ASSERT_TRUE(
      ProcessEventsUntil([clients] { return clients->item(0)->text().startsWith("[Offline] "); }));
}

TEST_F(ServerWindowViewTest, ClosingTheWindowAsksForTheClosingSequence) {
  view_->main_window().close();
  // The close callback may run on the control thread, hence the atomic flag polled here.
  ASSERT_TRUE(ProcessEventsUntil([this] { return close_requested_.load(); }));
}

}  // namespace
}  // namespace zelmor::window::views
