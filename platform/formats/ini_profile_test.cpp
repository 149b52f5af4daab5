/*
 * Tests the INI profile routines against a fresh temporary folder per test. IniProfileTest creates
 * the folder with mkdtemp, names Site.ini inside it and removes the whole tree afterwards. Its
 * helpers write, age or patch that file while keeping its size and time, as an unnoticed edit
 * would look. WatchedProfileTest adds a folder watch in SetUp and runs one table of edit cases in
 * two ways: with reads made directly, or with reads made on ReadsThroughLoop's thread after that
 * loop has taken over the change notices. ReadsThroughLoop is a ProfileChangeLoop driven by poll
 * over three pipes or descriptors.
 */
#include "platform/formats/ini_profile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/files.h"

namespace zelmor::platform {
namespace {

// A temporary folder with one settings file, Site.ini.
class IniProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills the X's in place, so afterwards pattern names a folder that did not exist
    // before and belongs to this test alone.
    char pattern[] = "/tmp/ini_profile_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    file_ = root_ + "/Site.ini";
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::filesystem::remove_all(root_, ignored);
  }

  // An ASSERT inside a helper only leaves the helper, so tests that call it go on after a failed
  // write.
  void Put(const std::string& bytes) { ASSERT_TRUE(WriteFile(file_, bytes)); }
  // "<missing>" keeps a missing file apart from an empty one in the expectations.
  std::string Content() { return ReadFile(file_).value_or("<missing>"); }
  std::optional<std::string> Read(const std::string& section, const std::string& key) {
    return ReadProfileValue(file_, section, key);
  }
  // Sets the modification time well into the past, so that a parse of the
  // file is trusted by the cache.
  void Age() {
    // The first entry (access time) is left as it is by UTIME_OMIT; the second sets the
    // modification time one hour back, with zero nanoseconds.
    struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
  }
  // Overwrites bytes in place and puts the modification time back, as an
  // edit the cache cannot see would look.
  void PatchKeepingTime(off_t offset, const std::string& bytes) {
    struct stat before {};
    ASSERT_EQ(stat(file_.c_str(), &before), 0);
    int fd = open(file_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // With offset 6 in "[S]\nk=old\n", bytes 0 to 5 are "[S]\nk=", so "new" replaces exactly "old"
    // and the size stays 10.
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    close(fd);
    // Restores the saved st_mtim, nanoseconds included, so the inode, the size and the time all
    // match what was seen before the patch.
    struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
  }
  // Counts every entry in the folder, so a temporary file left by a write would show up as a
  // second entry.
  size_t FilesInRoot() { return ListDirectory(root_, "*", EntryKind::kAny).size(); }

  std::string root_;
  std::string file_;
};

// An empty value ("k=") is a found key and gives "", not the fallback; an empty section or key
// name finds nothing.
TEST_F(IniProfileTest, MissingFileSectionOrKey) {
  EXPECT_EQ(Read("S", "k"), std::nullopt);
  EXPECT_EQ(ReadProfileString(file_, "S", "k", "fallback"), "fallback");
  Put("[S]\r\nk=\r\n");
  EXPECT_EQ(Read("S", "k"), "");
  EXPECT_EQ(ReadProfileString(file_, "S", "k", "fallback"), "");
  EXPECT_EQ(ReadProfileString(file_, "S", "other", "fallback"), "fallback");
  EXPECT_EQ(Read("", "k"), std::nullopt);
  EXPECT_EQ(Read("S", ""), std::nullopt);
}

TEST_F(IniProfileTest, EveryEditIsSeenAtOnce) {
  // Same size, same second: only the nanoseconds or the inode tell them apart.
  for (int round = 0; round < 50; ++round) {
    std::string value = round % 2 ? "aaaa" : "bbbb";
    Put("[S]\nk=" + value + "\n");
    ASSERT_EQ(Read("S", "k"), value) << "in place, round " << round;
  }
  for (int round = 0; round < 50; ++round) {
    std::string value = round % 2 ? "cccc" : "dddd";
    ASSERT_TRUE(WriteFile(root_ + "/next", "[S]\nk=" + value + "\n"));
    ASSERT_TRUE(ReplaceFile(root_ + "/next", file_));
    ASSERT_EQ(Read("S", "k"), value) << "renamed over, round " << round;
  }
}

TEST_F(IniProfileTest, AnOldUnchangedFileIsParsedOnce) {
  // Age makes the parse trusted; the patch keeps the inode, the size and the time, so the next
  // read is expected to return the parsed "old", and Put then brings a current time.
  Put("[S]\nk=old\n");
  Age();
  ASSERT_EQ(Read("S", "k"), "old");
  PatchKeepingTime(6, "new");
  EXPECT_EQ(Read("S", "k"), "old") << "the parsed form should have been reused";
  Put("[S]\nk=new\n");
  EXPECT_EQ(Read("S", "k"), "new") << "a later edit carries a later time";
}

TEST_F(IniProfileTest, ARecentlyModifiedFileIsNotTrusted) {
  // Without Age the modification time is current, and the same-size patch with its time put back
  // is expected to be read at once.
  Put("[S]\nk=old\n");
  ASSERT_EQ(Read("S", "k"), "old");
  PatchKeepingTime(6, "new");
  EXPECT_EQ(Read("S", "k"), "new");
}

TEST_F(IniProfileTest, WriteCreatesFileAndSectionAndKeepsTheRest) {
  // A file created by a write uses CRLF line ends.
  ASSERT_TRUE(WriteProfileString(file_, "General", "Port", "80"));
  EXPECT_EQ(Content(), "[General]\r\nPort=80\r\n");
  // The rewrite below matches "general"/"port" against "General"/"Port = 80" and drops the blanks.
  // It keeps the blank line, puts Enabled at the end of [Log] and appends [Extra] at the end; the
  // non-ASCII bytes come back unchanged.
  Put("; settings of the site\r\n[General]\r\nPort = 80\r\n\r\n[Log]\r\nMaxSize=10\r\n");
  ASSERT_TRUE(WriteProfileString(file_, "general", "port", "8080"));
  ASSERT_TRUE(WriteProfileString(file_, "Log", "Enabled", "1"));
  ASSERT_TRUE(WriteProfileString(file_, "Extra", "Name", "\xd6\xd0\xce\xc4"));
  EXPECT_EQ(Content(),
            "; settings of the site\r\n[General]\r\nPort=8080\r\n\r\n[Log]\r\nMaxSize=10\r\n"
            "Enabled=1\r\n[Extra]\r\nName=\xd6\xd0\xce\xc4\r\n");
  EXPECT_EQ(Read("EXTRA", "name"), "\xd6\xd0\xce\xc4");
  EXPECT_EQ(FilesInRoot(), 1u) << "no temporary file left behind";
}

TEST_F(IniProfileTest, NoValueRemovesTheKey) {
  Put("[S]\nA=1\nB=2\n");
  // Removing drops only that key's line. Removing a missing key, or a key from a missing file,
  // still succeeds and creates no file.
  ASSERT_TRUE(WriteProfileString(file_, "S", "A", std::nullopt));
  EXPECT_EQ(Content(), "[S]\nB=2\n");
  EXPECT_EQ(Read("S", "A"), std::nullopt);
  EXPECT_TRUE(WriteProfileString(file_, "S", "Missing", std::nullopt));
  EXPECT_TRUE(WriteProfileString(root_ + "/Other.ini", "S", "A", std::nullopt));
  EXPECT_FALSE(PathExists(root_ + "/Other.ini")) << "removing creates nothing";
}

TEST_F(IniProfileTest, SeveralEditsReplaceTheFileOnceWithTheResultOfWritingThemInTurn) {
  Put("[S]\r\nA=1\r\nB=2\r\n");
  struct stat before {};
  ASSERT_EQ(stat(file_.c_str(), &before), 0);
  // Traced in order: X="\"quoted\"" creates [T] at the end, "s"/"a" removes A, C=3 is added at the
  // end of [S] (before [T]), and X=4 replaces the quoted value.
  std::vector<ProfileEdit> edits = {
      {"T", "X", "\"quoted\""}, {"s", "a", std::nullopt}, {"S", "C", "3"}, {"T", "X", "4"}};
  ASSERT_TRUE(WriteProfileStrings(file_, edits));
  EXPECT_EQ(Content(), "[S]\r\nB=2\r\nC=3\r\n[T]\r\nX=4\r\n");
  struct stat after {};
  ASSERT_EQ(stat(file_.c_str(), &after), 0);
  // A new inode shows the four edits replaced the file in one rename.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(FilesInRoot(), 1u);

  // One edit that cannot be written stops them all.
  std::vector<ProfileEdit> broken = {{"S", "B", "5"}, {"S", "Bad", "line\nbreak"}};
  EXPECT_FALSE(WriteProfileStrings(file_, broken));
  EXPECT_EQ(Read("S", "B"), "2");
}

TEST_F(IniProfileTest, WriteIsAtomicAndKeepsPermissions) {
  Put("[S]\nA=1\n");
  // The replacement file is expected to carry over the mode bits 0640 even though it is a new
  // inode.
  ASSERT_EQ(chmod(file_.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(stat(file_.c_str(), &before), 0);
  ASSERT_TRUE(WriteProfileString(file_, "S", "A", "2"));
  struct stat after {};
  ASSERT_EQ(stat(file_.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename, not rewritten in place";
  EXPECT_EQ(after.st_mode & 07777, 0640u);
}

TEST_F(IniProfileTest, WritesThroughASymbolicLink) {
  Put("[S]\nA=1\n");
  std::string link = root_ + "/Link.ini";
  ASSERT_EQ(symlink(file_.c_str(), link.c_str()), 0);
  ASSERT_TRUE(WriteProfileString(link, "S", "A", "2"));
  struct stat info {};
  // lstat shows Link.ini is still a link after the write, and the read through file_ shows the
  // target took the new value.
  ASSERT_EQ(lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(Read("S", "A"), "2");
}

TEST_F(IniProfileTest, RefusedWritesChangeNothing) {
  Put("[S]\nA=1\n");
  // A value with line breaks, an empty key, a path under a missing folder and a path that is a
  // folder are each refused, and nothing in the folder changes.
  EXPECT_FALSE(WriteProfileString(file_, "S", "A", "x\r\n[Allow]\r\nevil=1"));
  EXPECT_FALSE(WriteProfileString(file_, "S", "", "x"));
  EXPECT_FALSE(WriteProfileString(root_ + "/no/such/folder.ini", "S", "A", "1"));
  EXPECT_FALSE(WriteProfileString(root_, "S", "A", "1")) << "a folder is no settings file";
  EXPECT_EQ(Content(), "[S]\nA=1\n");
  EXPECT_EQ(FilesInRoot(), 1u);
}

// Six threads each write 15 keys to a section of their own while also reading. All 90 keys must
// survive, so no write may be built on a state that another write then replaces. The return values
// are not checked; the final loop checks the outcome.
TEST_F(IniProfileTest, ConcurrentWritersLoseNoKey) {
  constexpr int kThreads = 6;
  constexpr int kKeys = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int k = 0; k < kKeys; ++k) {
        WriteProfileString(file_, "S" + std::to_string(t), "K" + std::to_string(k),
                           std::to_string(t * 100 + k));
        ReadProfileValue(file_, "S0", "K0");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kKeys; ++k)
      EXPECT_EQ(Read("S" + std::to_string(t), "K" + std::to_string(k)),
                std::to_string(t * 100 + k));
}

// Files of a watched folder: every kind of edit an editor or an operator
// makes is seen by the very next read, with no waiting in between.
class WatchedProfileTest : public IniProfileTest {
 public:
  // For the edits of the table.
  using IniProfileTest::file_;
  using IniProfileTest::PatchKeepingTime;
  using IniProfileTest::Put;

  void SetUp() override {
    IniProfileTest::SetUp();
    // Called after the base SetUp, because the watch needs root_ to exist already.
    WatchProfileFolder(root_);
  }
  std::string Other(const std::string& name) { return root_ + "/" + name; }
  // Writes `bytes` beside the file and renames it over, as editors that
  // save atomically do.
  void PutByRename(const std::string& bytes) {
    // The new bytes get an inode of their own, which then takes the name Site.ini.
    ASSERT_TRUE(WriteFile(Other("Site.ini.new"), bytes));
    ASSERT_TRUE(ReplaceFile(Other("Site.ini.new"), file_));
  }

  // Reads made on a loop's thread when a byte arrives on a pipe, as a
  // request's are: the loop takes the changes (ProfileChangeLoop), and the
  // read must still see every edit finished before the byte was sent. The
  // loop looks at what it waits on in the order an event loop reports it:
  // the change queue, ready first, before the byte that came after.
  class ReadsThroughLoop final : public ProfileChangeLoop {
   public:
    ReadsThroughLoop() {
      // Both pipes are non-blocking so the drain loops in Run and Arrived end with an error once a
      // pipe is empty instead of blocking.
      EXPECT_EQ(pipe2(arrivals_, O_CLOEXEC | O_NONBLOCK), 0);
      EXPECT_EQ(pipe2(wake_, O_CLOEXEC | O_NONBLOCK), 0);
      // Handed over before the thread starts; a test then waits for waits() to rise, which shows
      // that WaitOn was called on the loop's thread.
      TakeProfileChangesOn(this);
      thread_ = std::thread([this] { Run(); });
    }
    ~ReadsThroughLoop() override {
      {
        std::lock_guard<std::mutex> lock(post_mutex_);
        // stopping_ is set under post_mutex_ and the wake byte follows, so Run sees it when it
        // drains the wake pipe and returns without running more posted work.
        stopping_ = true;
      }
      EXPECT_EQ(write(wake_[1], "s", 1), 1);
      thread_.join();
      // Taken back only after join, once the loop has stopped, as TakeProfileChangesOn requires,
      // and before the descriptors are closed.
      TakeProfileChangesOn(nullptr);
      for (int fd : {arrivals_[0], arrivals_[1], wake_[0], wake_[1]}) close(fd);
    }

    std::optional<std::string> Read(const std::string& file, const std::string& section,
                                    const std::string& key) {
      std::unique_lock<std::mutex> lock(mutex_);
      // The request is stored under mutex_ before the byte is sent. wait_for releases mutex_ while
      // waiting, so Arrived can take it and answer; the wait is bounded at 30 seconds.
      asked_ = {file, section, key};
      answered_ = false;
      EXPECT_EQ(write(arrivals_[1], "r", 1), 1);
      EXPECT_TRUE(done_.wait_for(lock, std::chrono::seconds(30), [this] { return answered_; }));
      return answer_;
    }

    void Post(std::function<void()> work) override {
      std::lock_guard<std::mutex> lock(post_mutex_);
      posted_.push_back(std::move(work));
      // The wake byte makes poll in Run return, so the queued work runs on the loop's thread.
      EXPECT_EQ(write(wake_[1], "p", 1), 1);
    }
    void WaitOn(int native, std::function<void()> ready) override {
      waited_ = native;
      ready_ = std::move(ready);
      // waits_ is atomic because the test thread reads it while only the loop's thread writes it.
      ++waits_;
    }
    void StopWaiting() override {
      waited_ = -1;
      ready_ = nullptr;
    }
    int waits() const { return waits_; }

   private:
    void Run() {
      for (;;) {
        // A negative waited_ makes poll ignore that entry. The change queue comes first, so
        // notices that are ready are taken in the same turn before the read the arrival byte asks
        // for.
        pollfd fds[3] = {{waited_, POLLIN, 0}, {arrivals_[0], POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // Poll times out after 10 seconds and then just loops; an error ends Run through the
        // ASSERT.
        ASSERT_GE(poll(fds, 3, 10000), 0);
        if (waited_ >= 0 && (fds[0].revents & POLLIN) && ready_) ready_();
        if (fds[1].revents & POLLIN) Arrived();
        if (fds[2].revents & POLLIN) {
          char bytes[64];
          while (read(wake_[0], bytes, sizeof(bytes)) > 0) {
          }
          std::vector<std::function<void()>> posted;
          {
            std::lock_guard<std::mutex> lock(post_mutex_);
            if (stopping_) return;
            // The queue is swapped out and run without post_mutex_ held, so work that calls Post
            // again does not block on the same lock.
            posted.swap(posted_);
          }
          for (auto& work : posted) work();
        }
      }
    }

    void Arrived() {
      char bytes[16];
      while (read(arrivals_[0], bytes, sizeof(bytes)) > 0) {
      }
      std::lock_guard<std::mutex> lock(mutex_);
      // The answer is made under mutex_ and answered_ is set before the notify, so the waiting
      // Read finds it when it wakes.
      answer_ = ReadProfileValue(asked_[0], asked_[1], asked_[2]);
      answered_ = true;
      done_.notify_all();
    }

    int arrivals_[2] = {-1, -1};
    int wake_[2] = {-1, -1};
    // The loop's thread only (and the constructing thread before it runs).
    int waited_ = -1;
    std::function<void()> ready_;
    std::atomic<int> waits_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable done_;
    // Posts are taken under a lock of their own: the cache posts while it
    // holds its lock, and the reads below take the cache's lock.
    std::mutex post_mutex_;
    std::vector<std::function<void()>> posted_;  // guarded by post_mutex_
    bool stopping_ = false;                      // guarded by post_mutex_
    std::vector<std::string> asked_;
    std::optional<std::string> answer_;
    bool answered_ = false;
  };

  std::optional<std::string> Read(const std::string& section, const std::string& key) {
    // Routes reads through the loop once a test has made one, so the shared edit table runs either
    // way.
    if (loop_) return loop_->Read(file_, section, key);
    return IniProfileTest::Read(section, key);
  }

  void EveryKindOfEditIsSeenByTheNextRead();

  std::unique_ptr<ReadsThroughLoop> loop_;
};

TEST_F(WatchedProfileTest, EveryKindOfEditIsSeenByTheNextRead) { EveryKindOfEditIsSeenByTheNextRead(); }

TEST_F(WatchedProfileTest, EveryKindOfEditIsSeenThroughTheLoop) {
  // What earlier tests left queued (their folders went) is taken first; it
  // may end the watch, which the folder then gets anew.
  ASSERT_EQ(IniProfileTest::Read("S", "k"), std::nullopt);
  WatchProfileFolder(root_);
  loop_ = std::make_unique<ReadsThroughLoop>();
  // Waits up to about 10 seconds for WaitOn, which shows the loop now takes the changes.
  for (int i = 0; i < 10000 && loop_->waits() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(loop_->waits(), 1);  // the loop takes the changes from here on, not the reads
  EveryKindOfEditIsSeenByTheNextRead();
  // The watch made anew after its folder went is taken by the loop too.
  ASSERT_TRUE(RemoveDirectoryTree(root_));
  EXPECT_EQ(Read("S", "k"), std::nullopt);
  ASSERT_TRUE(CreateDirectory(root_));
  WatchProfileFolder(root_);
  Put("[S]\nk=new\n");
  EXPECT_EQ(Read("S", "k"), "new");
  for (const char* value : {"newer", "newest"}) {
    Put(std::string("[S]\nk=") + value + "\n");
    EXPECT_EQ(Read("S", "k"), value);
  }
}

void WatchedProfileTest::EveryKindOfEditIsSeenByTheNextRead() {
  // expected is S/k after the edit; other_section is T/k, and it defaults to nullopt for the cases
  // that write no [T].
  struct EditCase {
    const char* name;
    std::function<void(WatchedProfileTest&)> edit;
    std::optional<std::string> expected;
    std::optional<std::string> other_section = std::nullopt;  // the value of T/k afterwards
  };
  // clang-format off
  const std::vector<EditCase> cases = {
      {"written in place", [](auto& t) { t.Put("[S]\nk=new\n"); }, "new"},
      {"same size, time put back", [](auto& t) { t.PatchKeepingTime(6, "new"); }, "new"},
      {"emptied", [](auto& t) { ASSERT_TRUE(TruncateFile(t.file_, 0)); }, std::nullopt},
      {"renamed over", [](auto& t) { t.PutByRename("[S]\nk=new\n"); }, "new"},
      {"deleted", [](auto& t) { ASSERT_TRUE(DeleteFile(t.file_)); }, std::nullopt},
      {"deleted, then created again", [](auto& t) { ASSERT_TRUE(DeleteFile(t.file_)); t.Put("[S]\nk=new\n"); }, "new"},
      {"renamed away", [](auto& t) { ASSERT_TRUE(MoveFile(t.file_, t.Other("Site.old"))); }, std::nullopt},
      {"written through a hard link made later elsewhere", [](auto& t) {
         ASSERT_TRUE(CreateDirectory(t.Other("elsewhere")));
         // Traced: the append through the hard link adds a second [S] and a [T]. The first [S]
         // wins, so S/k stays "old", while T/k becomes "new", which shows the edit was seen.
         ASSERT_EQ(link(t.file_.c_str(), t.Other("elsewhere/Second.ini").c_str()), 0);
         ASSERT_TRUE(AppendFile(t.Other("elsewhere/Second.ini"), "[S]\nk=ignored\n[T]\nk=new\n"));
       }, "old", "new"},
      {"written by our own write", [](auto& t) { ASSERT_TRUE(WriteProfileString(t.file_, "S", "k", "new")); }, "new"},
  };
  // clang-format on
  for (const EditCase& c : cases) {
    // Each case starts from the same content and removes what earlier cases left behind. The
    // second read may come from the reused parse, so the edit must be noticed rather than come
    // from a fresh parse.
    Put("[S]\nk=old\n");
    std::filesystem::remove(Other("Site.old"));
    std::filesystem::remove_all(Other("elsewhere"));
    ASSERT_EQ(Read("S", "k"), "old") << c.name;
    ASSERT_EQ(Read("S", "k"), "old") << c.name << ", read again";
    c.edit(*this);
    EXPECT_EQ(Read("S", "k"), c.expected) << c.name;
    EXPECT_EQ(Read("T", "k"), c.other_section) << c.name;
  }
}

TEST_F(WatchedProfileTest, AMissingFileIsSeenOnceItAppears) {
  // Two reads of a missing file, then it appears by rename, is deleted and is created in place;
  // each state is expected at the next read.
  EXPECT_EQ(Read("S", "k"), std::nullopt);
  EXPECT_EQ(Read("S", "k"), std::nullopt);
  PutByRename("[S]\nk=renamed in\n");
  EXPECT_EQ(Read("S", "k"), "renamed in");
  ASSERT_TRUE(DeleteFile(file_));
  EXPECT_EQ(Read("S", "k"), std::nullopt);
  Put("[S]\nk=created\n");
  EXPECT_EQ(Read("S", "k"), "created");
}

TEST_F(WatchedProfileTest, ALinkedFileIsCheckedWhereverItPoints) {
  ASSERT_TRUE(CreateDirectory(Other("shared")));
  ASSERT_TRUE(WriteFile(Other("shared/a.ini"), "[S]\nk=a\n"));
  ASSERT_TRUE(WriteFile(Other("shared/b.ini"), "[S]\nk=b\n"));
  ASSERT_EQ(symlink("shared/a.ini", file_.c_str()), 0);
  EXPECT_EQ(Read("S", "k"), "a");
  // The target is edited in a folder nobody watches, then the link is
  // pointed elsewhere.
  ASSERT_TRUE(WriteFile(Other("shared/a.ini"), "[S]\nk=A\n"));
  EXPECT_EQ(Read("S", "k"), "A");
  ASSERT_TRUE(DeleteFile(file_));
  ASSERT_EQ(symlink("shared/b.ini", file_.c_str()), 0);
  EXPECT_EQ(Read("S", "k"), "b");
}

TEST_F(WatchedProfileTest, AFolderDeletedAndMadeAgainIsWatchedAgain) {
  Put("[S]\nk=old\n");
  ASSERT_EQ(Read("S", "k"), "old");
  ASSERT_TRUE(RemoveDirectoryTree(root_));
  // With the folder gone the file reads as missing; once the folder is made again, the new file is
  // seen before the folder is watched again and after.
  EXPECT_EQ(Read("S", "k"), std::nullopt);
  ASSERT_TRUE(CreateDirectory(root_));
  Put("[S]\nk=new\n");
  EXPECT_EQ(Read("S", "k"), "new");
  WatchProfileFolder(root_);
  EXPECT_EQ(Read("S", "k"), "new");
  Put("[S]\nk=newer\n");
  EXPECT_EQ(Read("S", "k"), "newer");
}

TEST_F(WatchedProfileTest, AReadScopeSeesEditsMadeBeforeItsFirstRead) {
  Put("[S]\nk=old\n");
  ASSERT_EQ(Read("S", "k"), "old");
  // The edit ends before the scope's first read, so that read sees it; in the nested pair only the
  // outer scope decides when changes are checked.
  Put("[S]\nk=new\n");
  {
    ProfileReadScope scope;
    EXPECT_EQ(Read("S", "k"), "new");
    EXPECT_EQ(Read("S", "k"), "new");
  }
  Put("[S]\nk=after\n");
  {
    ProfileReadScope scope;
    ProfileReadScope nested;
    EXPECT_EQ(Read("S", "k"), "after");
  }
}

TEST_F(IniProfileTest, ListsSectionsAndKeys) {
  Put("[List]\n1=a\n2=b\n[General]\nPort=80\n");
  // Section names come back in file order with their stored case; the key list finds "List" from
  // "list", and a missing file gives an empty list.
  EXPECT_EQ(ProfileSectionNames(file_), (std::vector<std::string>{"List", "General"}));
  EXPECT_EQ(ProfileKeyNames(file_, "list"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(ProfileSectionNames(root_ + "/missing.ini").empty());
}

}  // namespace
}  // namespace zelmor::platform
