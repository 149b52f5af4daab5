// The library as a management client sees it: libManager.so loaded by path,
// Decode looked up by name, scripts acting on a temporary directory.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/files.h"
#include "tests/support/temp_dir.h"

namespace zelmor::manager {
namespace {

using DecodeFunction = const char* (*)(const char*, const char*);

// The value of the environment variable, or an empty text when it is unset. SetUp refuses to go on
// when ZELMOR_LIB_DIR is empty.
std::string BuildDir(const char* variable) {
  const char* dir = std::getenv(variable);
  return dir != nullptr ? dir : "";
}

// Waits up to thirty seconds for a path that a started program creates (a
// bound for a failing run only).
bool AppearsSoon(const std::string& path) {
  // 3000 polls of 10 ms make the thirty-second bound. A path that already exists returns on the
  // first check without sleeping.
  for (int i = 0; i < 3000; ++i) {
    if (platform::PathExists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// True while libManager.so is loaded: dlopen finds it without loading it,
// or the process still has it mapped.
bool ManagerLoaded() {
  // With RTLD_NOLOAD, dlopen returns a handle only for a library that is already loaded, and that
  // handle adds a reference. It is closed at once so the count stays as it was.
  void* handle =
      dlopen((BuildDir("ZELMOR_LIB_DIR") + "/libManager.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  // The maps check catches a library that is still mapped but no longer found by dlopen. An
  // unreadable maps file counts as not mapped.
  std::string maps = platform::ReadFile("/proc/self/maps").value_or("");
  return handle != nullptr || maps.find("/libManager.so") != std::string::npos;
}

// Each test gets a fresh temporary directory and its own dlopen of the library. Tests may call
// Load and Unload themselves to watch the report store go away.
class DecodeExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An assertion that fails in SetUp stops it, so Load runs only when the directory exists and
    // the library directory is known.
    ASSERT_TRUE(dir_.ok());
    ASSERT_FALSE(BuildDir("ZELMOR_LIB_DIR").empty()) << "run through ctest";
    Load();
  }
  void TearDown() override { Unload(); }

  void Load() {
    // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here with
    // dlerror's text rather than at the first call.
    library_ =
        dlopen((BuildDir("ZELMOR_LIB_DIR") + "/libManager.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    decode_ = reinterpret_cast<DecodeFunction>(dlsym(library_, "Decode"));
    ASSERT_NE(decode_, nullptr);
  }
  void Unload() {
    // A second call finds a null handle and does nothing, so TearDown after a test that already
    // unloaded closes nothing twice.
    if (library_ != nullptr) dlclose(library_);
    library_ = nullptr;
    decode_ = nullptr;
  }
  // The report as text; "<null>" for a null result.
  std::string Decode(const char* script, const char* this_text) {
    // The pointer is copied into a std::string at once, because the library overwrites the text on
    // its next call.
    const char* report = decode_(script, this_text);
    return report != nullptr ? report : "<null>";
  }
  std::string DecodeHere(const std::string& script) {
    return Decode(script.c_str(), dir_.path().c_str());
  }

  testing::TempDir dir_;
  void* library_ = nullptr;
  DecodeFunction decode_ = nullptr;
};

// A null script, an empty script and blank lines produce no entries, so the export answers with a
// null pointer rather than an empty text.
TEST_F(DecodeExportTest, NullAndEmptyInputsGiveNullPointer) {
  EXPECT_EQ(decode_(nullptr, nullptr), nullptr);
  EXPECT_EQ(decode_("", "x"), nullptr);
  EXPECT_EQ(decode_("\r\n\r\n", nullptr), nullptr);
  EXPECT_EQ(decode_(nullptr, "Del x"), nullptr);
  // A null placeholder text is an empty one.
  EXPECT_EQ(Decode("Del %this%", nullptr),
            "[1][Error][Stop] \"Del\" has too many or too few arguments.<br>");
}

// One table row: the files to create, the script to run, the exact report and the paths that must
// be gone or kept.
struct FileCase {
  std::string name;
  std::vector<std::string> files;  // created before the run ("d/" is a directory)
  std::string script;              // %this% is the temporary directory
  std::string report;
  std::vector<std::string> gone;  // must not exist afterwards
  std::vector<std::string> kept;  // must still exist afterwards
};

class DecodeFileTest : public DecodeExportTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(DecodeFileTest, ActsAndReports) {
  const FileCase& c = GetParam();
  for (const std::string& file : c.files) {
    // A trailing "/" marks a directory, so "sub/" creates the directory "sub". Every other name
    // becomes a file holding "x".
    if (file.back() == '/') {
      ASSERT_TRUE(platform::CreateDirectory(dir_.File(file.substr(0, file.size() - 1))));
    } else {
      dir_.Write(file, "x");
    }
  }
  EXPECT_EQ(DecodeHere(c.script), c.report);
  for (const std::string& file : c.gone)
    EXPECT_FALSE(platform::PathExists(dir_.File(file))) << file;
  for (const std::string& file : c.kept) EXPECT_TRUE(platform::PathExists(dir_.File(file))) << file;
}

// The rows show that Failed does not end a run but an undefined command does. In the missing-file
// row the third script line stops it, so the later Del never runs, and the blank second line gets
// no entry.
INSTANTIATE_TEST_SUITE_P(
    Scripts, DecodeFileTest,
    ::testing::ValuesIn(std::vector<FileCase>{
        {"QuotedPathWithSpacesIsDeleted",
         {"a b.txt", "a"},
         "Del \"%this%/a b.txt\"",
         "[1][Info] \"Del\": Success.<br>",
         {"a b.txt"},
         {"a"}},
        {"ThisNamesTheFolder",
         {"old.log"},
         "Del %this%/old.log",
         "[1][Info] \"Del\": Success.<br>",
         {"old.log"},
         {}},
        {"DirectoriesAreNeverDeleted",
         {"sub/"},
         "Del %this%/sub",
         "[1][Error] \"Del\": Failed.<br>",
         {},
         {"sub"}},
        {"MissingFileFailsAndUnknownCommandStops",
         {"later.txt"},
         "Del C:\\a.txt\r\n\r\nFoo x\r\nDel %this%/later.txt",
         "[1][Error] \"Del\": Failed.<br>[3][Error][Stop] \"Foo\" is not defined.<br>",
         {},
         {"later.txt"}},
        {"TwoSpacesStopBeforeDeleting",
         {"a.txt"},
         "Del  %this%/a.txt",
         "[1][Error][Stop] \"Del\" has too many or too few arguments.<br>",
         {},
         {"a.txt"}},
        {"UnzipOfMissingArchiveIsParameterError",
         {},
         "Unzip %this%/none.zip %this%/out",
         "[1][Error] \"Unzip\": Parameter error.<br>",
         {"out"},
         {}},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(DecodeExportTest, AttrSetsTheFourBitsAndClearsThem) {
  std::string file = dir_.Write("x.txt", "x");
  // 35 is 32 + 2 + 1: archive, hidden and read-only. 8 is none of the four bits, so the second
  // call clears them all, and the append proves read-only is gone.
  EXPECT_EQ(DecodeHere("Attr %this%/x.txt 35"), "[1][Info] \"Attr\": Success.<br>");
  EXPECT_EQ(platform::GetAttributes(file), 35);
  EXPECT_EQ(DecodeHere("Attr %this%/x.txt 8"), "[1][Info] \"Attr\": Success.<br>");
  EXPECT_EQ(platform::GetAttributes(file), 0);
  EXPECT_TRUE(platform::AppendFile(file, "still writable"));
  EXPECT_EQ(DecodeHere("Attr %this%/missing.txt 1"), "[1][Error] \"Attr\": Failed.<br>");
}

TEST_F(DecodeExportTest, RunPassesParametersWithoutAShell) {
  // A shell would split the first parameter and turn the second into "injected".
  const std::string script = "Run /usr/bin/touch \"%this%/a b.txt\" \"%this%/$(echo injected)\"";
  EXPECT_EQ(DecodeHere(script), "[1][Info] \"Run\": Done.<br>");
  // Run reports Done without waiting for the program, so the files are polled for. Both exist
  // before the negative checks, so touch has finished by then.
  EXPECT_TRUE(AppearsSoon(dir_.File("a b.txt")));
  EXPECT_TRUE(AppearsSoon(dir_.File("$(echo injected)")));
  EXPECT_FALSE(platform::PathExists(dir_.File("injected")));
  EXPECT_FALSE(platform::PathExists(dir_.File("a")));
}

TEST_F(DecodeExportTest, RunOpensDocumentsAndFoldersWithTheDesktop) {
  // A stand-in for xdg-open, first in PATH, that records what it was asked to open.
  std::string bin = dir_.File("bin");
  ASSERT_TRUE(platform::CreateDirectory(bin));
  // The opener writes to a ".part" file and renames it, so AppearsSoon sees ".opened" only once
  // its content is complete.
  std::string opener =
      dir_.Write("bin/xdg-open",
                 "#!/bin/sh\nprintf '%s' \"$1\" > \"$1.part\" && mv \"$1.part\" \"$1.opened\"\n");
  ASSERT_EQ(chmod(opener.c_str(), 0755), 0);
  std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
  dir_.Write("doc.txt", "not a program");
  ASSERT_TRUE(platform::CreateDirectory(dir_.File("folder")));

  // The document line carries an extra parameter, but only $1 is recorded, so the content check
  // proves the document path is passed first.
  EXPECT_EQ(DecodeHere("Run %this%/doc.txt ignored\r\nRun %this%/folder"),
            "[1][Info] \"Run\": Done.<br>[2][Info] \"Run\": Done.<br>");
  bool document_opened = AppearsSoon(dir_.File("doc.txt.opened"));
  bool folder_opened = AppearsSoon(dir_.File("folder.opened"));
  // PATH is restored before the assertions, so a failed ASSERT cannot leave the changed PATH to
  // later tests.
  setenv("PATH", saved_path.c_str(), 1);
  ASSERT_TRUE(document_opened);
  ASSERT_TRUE(folder_opened);
  EXPECT_EQ(platform::ReadFile(dir_.File("doc.txt.opened")), dir_.File("doc.txt"));
}

TEST_F(DecodeExportTest, RunOfAMissingProgramIsStillDone) {
  // Run's outcome is never reported, so even a program that does not exist gives Done.
  EXPECT_EQ(DecodeHere("Run %this%/no-such-program x"), "[1][Info] \"Run\": Done.<br>");
}

TEST_F(DecodeExportTest, ReportLivesUntilTheNextCallAndUnloadingReleasesIt) {
  const char* first = decode_("Foo", nullptr);
  ASSERT_NE(first, nullptr);
  std::string kept = first;
  EXPECT_EQ(kept, "[1][Error][Stop] \"Foo\" is not defined.<br>");
  // The second call replaces the store with the same text, which is why the first report was
  // copied into kept first.
  EXPECT_EQ(std::string(decode_("Foo", nullptr)), kept);
  Unload();
  // Nothing keeps the library loaded, so the stored report went with it.
  EXPECT_FALSE(ManagerLoaded());
  Load();
  // The reloaded library starts with an empty store, so an empty script gives null again.
  EXPECT_EQ(decode_("", nullptr), nullptr);
  EXPECT_EQ(Decode("Bar", nullptr), "[1][Error][Stop] \"Bar\" is not defined.<br>");
}

TEST_F(DecodeExportTest, UnloadsAfterConvertingAGb18030Path) {
  // "汉字.txt": GB18030 in the script, UTF-8 on disk, so Del converts it.
  std::string name = "\xba\xba\xd7\xd6.txt";
  dir_.Write(name, "x");
  ASSERT_TRUE(std::filesystem::exists(dir_.File("\xe6\xb1\x89\xe5\xad\x97.txt")));
  EXPECT_EQ(DecodeHere("Del %this%/" + name), "[1][Info] \"Del\": Success.<br>");
  EXPECT_FALSE(platform::PathExists(dir_.File(name)));
  // Asserting loaded first means the false after Unload comes from this Unload, and shows the path
  // conversion left nothing holding the library.
  ASSERT_TRUE(ManagerLoaded());
  Unload();
  EXPECT_FALSE(ManagerLoaded());
}

// What manager-run prints for the script file `script` with %this% the
// temporary directory; "<exit N>" is appended when it does not exit with 0.
std::string RunFrontEnd(const std::string& script, const std::string& this_text) {
  // The paths are joined with plain spaces and no quoting, so they must hold no spaces or shell
  // characters, or popen's shell would split or expand them.
  std::string command = BuildDir("ZELMOR_BIN_DIR") + "/manager-run " + script + " " + this_text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "<no pipe>";
  std::string output;
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof(buffer), pipe)) output.append(buffer, n);
  int status = pclose(pipe);
  // pclose returns the wait status, so a nonzero exit shows in that encoded form, not as the bare
  // exit code.
  if (status != 0) output += "<exit " + std::to_string(status) + ">";
  return output;
}

TEST_F(DecodeExportTest, CommandLineFrontEndPrintsTheReport) {
  std::string script = dir_.Write("script.txt", "Del %this%/x.txt\r\nNope");
  dir_.Write("x.txt", "x");
  // The trailing newline is the one manager-run prints after the report.
  EXPECT_EQ(RunFrontEnd(script, dir_.path()),
            "[1][Info] \"Del\": Success.<br>[2][Error][Stop] \"Nope\" is not defined.<br>\n");
  EXPECT_FALSE(platform::PathExists(dir_.File("x.txt")));
}

TEST_F(DecodeExportTest, CommandLineFrontEndProtectsFilesWithAttr) {
  dir_.Write("keep.ini", "keep");
  dir_.Write("old.ini", "old");
  std::string script = dir_.Write("protect.txt",
                                  "Attr %this%/keep.ini 1\r\n"
                                  "Attr %this%/old.ini 1\r\n"
                                  "Del %this%/keep.ini\r\n"
                                  "Del %this%/old.ini\r\n"
                                  "Attr %this%/old.ini 0\r\n"
                                  "Del %this%/old.ini\r\n");
  // Read-only (1) makes Del fail without ending the run. Setting 0 on old.ini lifts it, so only
  // the second Del of old.ini succeeds, while keep.ini keeps its content and its bit.
  EXPECT_EQ(RunFrontEnd(script, dir_.path()),
            "[1][Info] \"Attr\": Success.<br>[2][Info] \"Attr\": Success.<br>"
            "[3][Error] \"Del\": Failed.<br>[4][Error] \"Del\": Failed.<br>"
            "[5][Info] \"Attr\": Success.<br>[6][Info] \"Del\": Success.<br>\n");
  EXPECT_EQ(platform::ReadFile(dir_.File("keep.ini")), "keep");
  EXPECT_EQ(platform::GetAttributes(dir_.File("keep.ini")), 1);
  EXPECT_FALSE(platform::PathExists(dir_.File("old.ini")));
}

}  // namespace
}  // namespace zelmor::manager
