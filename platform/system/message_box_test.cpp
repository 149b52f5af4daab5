/*
 * Tests the standard-error message boxes by sending descriptor 2 to a file in a fresh temporary
 * folder and comparing the bytes written. SetUp swaps the descriptor, and Captured puts it back
 * before reading, so the file holds only what the boxes and the standard-error calls wrote.
 */
#include "platform/system/message_box.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/files/files.h"
#include "platform/system/standard_error.h"

namespace zelmor::platform {
namespace {

// Sends standard error to a temporary file for the duration of a test.
class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/message_box_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    int fd = open((root_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // dup2 points descriptor 2 at the file while the original stays in saved_stderr_ for
    // RestoreStderr; fd is then closed because descriptor 2 keeps the file open.
    saved_stderr_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  void TearDown() override {
    RestoreStderr();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // Restores first, so later output such as test failures reaches the real standard error and the
  // file is complete when it is read.
  std::string Captured() {
    RestoreStderr();
    return ReadFile(root_ + "/stderr").value_or("<missing>");
  }

 private:
  void RestoreStderr() {
    // Runs at most once, because Captured and TearDown may both call it.
    if (saved_stderr_ < 0) return;
    dup2(saved_stderr_, STDERR_FILENO);
    close(saved_stderr_);
    saved_stderr_ = -1;
  }

  std::string root_;
  int saved_stderr_ = -1;
};

TEST_F(MessageBoxTest, BoxesBecomeUtf8LinesAndQuestionsTakeTheDefault) {
  // 错误 (error) / 端口 80 (port 80)
  ShowMessage("\xb4\xed\xce\xf3", "\xb6\xcb\xbf\xda 80", MessageIcon::kError);
  // An empty title is replaced by kDefaultMessageTitle, which gives the second expected line.
  ShowMessage("", "text", MessageIcon::kInformation);
  EXPECT_TRUE(AskYesNo("Q", "yes?", true));
  EXPECT_FALSE(AskYesNo("Q", "no?", false));
  EXPECT_EQ(Captured(),
            "\xe9\x94\x99\xe8\xaf\xaf: \xe7\xab\xaf\xe5\x8f\xa3 80\n"
            "\xe4\xbf\xa1\xe6\x81\xaf\xef\xbc\x9a: text\n"
            "Q: yes?\n"
            "Q: no?\n");
}

TEST_F(MessageBoxTest, EveryLineBeginsWithTheNameOfTheProcess) {
  SetStandardErrorPrefix("shop: ");
  // A box of two lines (CR LF inside), a line of the log, and two lines in
  // one write.
  ShowMessage("ZELMOR", "line one\r\nline two", MessageIcon::kError);
  WriteStandardErrorText("HTTPS is off");
  WriteStandardError("a\nb\n");
  SetStandardErrorPrefix("");
  WriteStandardError("unnamed\n");
  EXPECT_EQ(Captured(),
            "shop: ZELMOR: line one\n"
            "shop: line two\n"
            "shop: HTTPS is off\n"
            "shop: a\n"
            "shop: b\n"
            "unnamed\n");
}

}  // namespace
}  // namespace zelmor::platform
