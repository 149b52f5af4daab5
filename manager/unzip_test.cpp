/*
 * Tests Unzip by writing archives with minizip into a temporary sandbox, extracting them into
 * "out" and then checking the files there, the result code, and that nothing appeared elsewhere in
 * the sandbox. The UnzipTest fixture supplies the sandbox, the archive path in.zip and helpers
 * that read files under "out". The escape and link suites run their cases through that same
 * fixture. The corpus fixture runs archives from the shared test data when that folder exists and
 * skips otherwise. The limits tests pass small UnzipLimits to show that the checks happen before
 * anything is written.
 */
#include "manager/unzip.h"

#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "tests/support/cpu_time.h"
#include "tests/support/temp_dir.h"

namespace zelmor::manager {
namespace {

// One entry to write. A method of 0 stores the entry and Z_DEFLATED compresses it. utf8_flag sets
// general-purpose bit 11, zip64 asks minizip for Zip64 records, and a non-null password makes
// minizip encrypt the entry.
struct ZipItem {
  std::string name;
  std::string content;
  int method = Z_DEFLATED;
  bool utf8_flag = false;
  bool zip64 = false;
  const char* password = nullptr;
};

// Writes an archive with minizip's zip API; false when minizip refuses.
bool MakeZip(const std::string& path, const std::vector<ZipItem>& items) {
  // Opens a new archive at path. A null handle means the file could not be created.
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) return false;
  bool ok = true;
  for (const ZipItem& item : items) {
    zip_fileinfo info{};
    // The CRC is passed as minizip's crcForCrypting argument, which the traditional encryption
    // header uses when a password is given.
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(item.content.data()),
                      static_cast<uInt>(item.content.size()));
    constexpr uLong kUtf8Flag = 1u << 11;
    // Stored entries get compression level 0. -MAX_WBITS selects the raw deflate stream that ZIP
    // uses. Once ok is false, the && skips the remaining calls, but the loop still goes on.
    ok = ok &&
         zipOpenNewFileInZip4_64(zip, item.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                 item.method, item.method == 0 ? 0 : Z_DEFAULT_COMPRESSION, 0,
                                 -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, item.password, crc, 0,
                                 item.utf8_flag ? kUtf8Flag : 0, item.zip64 ? 1 : 0) == ZIP_OK;
    ok = ok && zipWriteInFileInZip(zip, item.content.data(),
                                   static_cast<unsigned>(item.content.size())) == ZIP_OK;
    ok = ok && zipCloseFileInZip(zip) == ZIP_OK;
  }
  // zipClose runs even after a failed entry, so the handle is always released. The result is false
  // if closing or any entry failed.
  return zipClose(zip, nullptr) == ZIP_OK && ok;
}

// Every path under `dir`, relative to it, directories with a trailing "/".
std::vector<std::string> Tree(const std::string& dir, const std::string& prefix = "") {
  std::vector<std::string> paths;
  for (const std::string& name : platform::ListDirectory(dir, "*", platform::EntryKind::kAny)) {
    std::string full = dir + "/" + name;
    if (platform::IsDirectory(full)) {
      paths.push_back(prefix + name + "/");
      for (const std::string& inner : Tree(full, prefix + name + "/")) paths.push_back(inner);
    } else {
      paths.push_back(prefix + name);
    }
  }
  return paths;
}

// The test data shipped beside the repository, when it is there.
std::string CorpusDir() {
  // The base is ZELMOR_SOURCE_DIR, or the working directory when it is unset. An empty return
  // tells SetUp that the corpus is absent.
  const char* source = std::getenv("ZELMOR_SOURCE_DIR");
  std::string dir = std::string(source != nullptr ? source : ".") + "/../shared/testdata/zip";
  return platform::IsDirectory(dir) ? dir : std::string();
}

// A sandbox with the archive at the top and the destination "out" beside
// a sibling "out2", so an escape shows up in the sandbox.
class UnzipTest : public ::testing::Test {
 protected:
  // out2 is made up front as the outside sibling whose name shares the prefix "out". A containment
  // check that only compared string prefixes would let a write land there.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(platform::CreateDirectory(dir_.File("out2")));
  }

  // Each call rewrites the same in.zip. A minizip failure is recorded as a test failure, but the
  // path is still returned.
  std::string Archive(const std::vector<ZipItem>& items) {
    std::string path = dir_.File("in.zip");
    EXPECT_TRUE(MakeZip(path, items));
    return path;
  }
  // With no argument this is the destination folder itself, which Unzip may have to create.
  std::string Out(const std::string& relative = "") const {
    return relative.empty() ? dir_.File("out") : dir_.File("out/" + relative);
  }
  std::string Read(const std::string& relative) const {
    // A missing or unreadable file reads as "<missing>", so a comparison fails with a readable
    // value instead of aborting.
    return platform::ReadFile(Out(relative)).value_or("<missing>");
  }
  // The sandbox holds nothing but the archive, out2 (empty) and `out`.
  void ExpectNothingOutsideOut() const {
    for (const std::string& path : Tree(dir_.path())) {
      // rfind with position 0 is a prefix test. Everything under out/ is allowed, so only writes
      // elsewhere in the sandbox are reported.
      bool allowed = path == "in.zip" || path == "out2/" || path.rfind("out/", 0) == 0;
      EXPECT_TRUE(allowed) << "written outside the destination: " << path;
    }
  }

  testing::TempDir dir_;
};

// Covers stored and deflated data, a directory entry, parents created for a deep entry, a
// backslash name split into folders, an empty file, and a name that starts with two dots but is
// not a parent step.
TEST_F(UnzipTest, ExtractsStoredDeflatedNestedAndEmptyEntries) {
  std::string big(300000, 'x');
  // Every seventh byte becomes a letter, so the deflated stream is neither trivial nor
  // incompressible.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  std::string archive = Archive({
      // clang-format off
      {.name = "stored.txt", .content = "plain bytes", .method = 0},
      {.name = "deflated.bin", .content = big},
      {.name = "docs/", .content = ""},
      {.name = "docs/deep/inner.txt", .content = "inner"},
      {.name = "windows\\style.txt", .content = "backslash"},
      {.name = "empty.txt", .content = ""},
      {.name = "..foo.txt", .content = "dots"},
      // clang-format on
  });
  ASSERT_EQ(Unzip(archive, Out()), UnzipResult::kSuccess);
  EXPECT_EQ(Read("stored.txt"), "plain bytes");
  EXPECT_EQ(Read("deflated.bin"), big);
  EXPECT_EQ(Read("docs/deep/inner.txt"), "inner");
  // The backslash in the entry name acts as a separator, so the file lands in a windows folder.
  EXPECT_EQ(Read("windows/style.txt"), "backslash");
  EXPECT_EQ(Read("empty.txt"), "");
  EXPECT_EQ(Read("..foo.txt"), "dots");
  ExpectNothingOutsideOut();
}

// Both a deflated and a stored entry carry Zip64 records, so both paths through Zip64 parsing are
// covered.
TEST_F(UnzipTest, Zip64EntriesExtract) {
  std::string archive =
      Archive({{.name = "a.txt", .content = "sixty-four", .zip64 = true},
               // clang-format off
                                 {.name = "b.txt", .content = "stored", .method = 0, .zip64 = true}});
  // clang-format on
  ASSERT_EQ(Unzip(archive, Out()), UnzipResult::kSuccess);
  EXPECT_EQ(Read("a.txt"), "sixty-four");
  EXPECT_EQ(Read("b.txt"), "stored");
}

TEST_F(UnzipTest, NamesBecomeProgramTextAndUtf8OnDisk) {
  // "中文" in UTF-8 with the UTF-8 flag, and "汉字" stored as GB18030 bytes.
  // The third name is a folder whose one character ends in the byte of "\".
  std::string archive =
      Archive({{.name = "\xe4\xb8\xad\xe6\x96\x87.txt", .content = "u", .utf8_flag = true},
               // clang-format off
                                 {.name = "\xba\xba\xd7\xd6.txt", .content = "g"},
                                 {.name = "\x81\x5c/in.txt", .content = "f"}});
  // clang-format on
  ASSERT_EQ(Unzip(archive, Out()), UnzipResult::kSuccess);
  // Listed as program text; stored on disk in UTF-8.
  EXPECT_EQ(Tree(Out()),
            (std::vector<std::string>{"\x81\x5c/", "\x81\x5c/in.txt", "\xba\xba\xd7\xd6.txt",
                                      "\xd6\xd0\xce\xc4.txt"}));
  // std::filesystem sees the raw bytes of the names on disk, whereas Tree above goes through the
  // platform listing in program text.
  EXPECT_TRUE(std::filesystem::exists(Out() + "/\xe4\xb8\xad\xe6\x96\x87.txt"));
  EXPECT_TRUE(std::filesystem::exists(Out() + "/\xe6\xb1\x89\xe5\xad\x97.txt"));
}

// out/x/y does not exist at first, so Unzip must create its parents. The second run replaces a
// longer existing file, and the exact comparison shows no tail of the old content remains.
TEST_F(UnzipTest, ReplacesExistingFilesAndCreatesMissingDestination) {
  std::string archive = Archive({{.name = "a.txt", .content = "new"}});
  std::string nested = dir_.File("out/x/y");
  ASSERT_EQ(Unzip(archive, nested), UnzipResult::kSuccess);
  ASSERT_TRUE(platform::WriteFile(nested + "/a.txt", "old and longer"));
  ASSERT_EQ(Unzip(archive, nested), UnzipResult::kSuccess);
  EXPECT_EQ(Read("x/y/a.txt"), "new");
}

// name labels the test instance; entry is the archive entry name that tries to leave the
// destination.
struct EscapeCase {
  std::string name;
  std::string entry;
};

class UnzipEscapeTest : public UnzipTest, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(UnzipEscapeTest, FailsAndWritesNothingAnywhere) {
  std::string archive = Archive({{.name = "first.txt", .content = "harmless"},
                                 // clang-format off
                                 {.name = GetParam().entry, .content = "evil"}});
  // clang-format on
  EXPECT_EQ(Unzip(archive, Out()), UnzipResult::kFailed);
  EXPECT_FALSE(platform::PathExists(Out("first.txt")));
  EXPECT_TRUE(Tree(dir_.File("out2")).empty());
  ExpectNothingOutsideOut();
}

// Covers a parent step, a climb into the prefix-sharing sibling out2, a climb after a descent,
// backslash separators, an absolute path and a drive prefix.
INSTANTIATE_TEST_SUITE_P(Names, UnzipEscapeTest,
                         ::testing::ValuesIn(std::vector<EscapeCase>{
                             {"Parent", "../evil.txt"},
                             {"SiblingSharingThePrefix", "../out2/evil.txt"},
                             {"ClimbAfterDescent", "a/../../evil.txt"},
                             {"BackslashClimb", "..\\out2\\evil.txt"},
                             {"Absolute", "/tmp/zelmor-unzip-absolute-evil.txt"},
                             {"DrivePrefix", "C:/evil.txt"},
                         }),
                         [](const auto& info) { return info.param.name; });

// Links already in the destination, planted before the extraction; the
// outside folder "out2" holds one file that must stay as it is.
struct LinkCase {
  std::string name;
  std::string link;    // inside "out"
  std::string target;  // inside the sandbox
  std::string entry;
};

// Prints only the case name, so gtest shows the case rather than a byte dump of the struct.
void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

class UnzipLinkTest : public UnzipTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(UnzipLinkTest, FailsAndWritesNothingThroughTheLink) {
  const LinkCase& c = GetParam();
  dir_.Write("out2/victim.txt", "keep");
  size_t slash = c.link.rfind('/');
  // The link's parent folders are created first. For a link with no "/" this is just "out" itself.
  std::filesystem::create_directories(
      Out(slash == std::string::npos ? "" : c.link.substr(0, slash)));
  // The link is planted before extracting. In the dangling case its target out2/new.txt does not
  // exist yet, so following the link would create a file outside.
  ASSERT_EQ(symlink(dir_.File(c.target).c_str(), Out(c.link).c_str()), 0);
  std::string archive = Archive({{.name = c.entry, .content = "evil"}});
  EXPECT_EQ(Unzip(archive, Out()), UnzipResult::kFailed);
  // out2 must still hold only victim.txt with its original content, and the link must still be a
  // link, neither replaced nor followed.
  EXPECT_EQ(Tree(dir_.File("out2")), std::vector<std::string>{"victim.txt"});
  EXPECT_EQ(platform::ReadFile(dir_.File("out2/victim.txt")), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(Out(c.link)));
}

// Covers a folder link on the entry's path, as a folder entry and deeper down, plus an entry whose
// own name is a link to an existing, a missing, or a nested file outside.
INSTANTIATE_TEST_SUITE_P(
    Links, UnzipLinkTest,
    ::testing::ValuesIn(std::vector<LinkCase>{
        // clang-format off
                             {"FolderOutside", "link", "out2", "link/f.txt"},
                             {"FolderOutsideAsAFolderEntry", "link", "out2", "link/sub/"},
                             {"FolderOutsideDeeperDown", "a/link", "out2", "a/link/f.txt"},
                             {"FileNameToAFileOutside", "victim.txt", "out2/victim.txt", "victim.txt"},
                             {"FileNameDangling", "new.txt", "out2/new.txt", "new.txt"},
                             {"FileNameDeeperDown", "a/victim.txt", "out2/victim.txt", "a/victim.txt"},
        // clang-format on
    }),
    [](const auto& info) { return info.param.name; });

// The encrypted entry comes second, yet even plain.txt is not written and the destination is never
// created.
TEST_F(UnzipTest, EncryptedEntryFailsWithNothingWritten) {
  std::string archive = Archive({{.name = "plain.txt", .content = "plain"},
                                 // clang-format off
                                 {.name = "secret.txt", .content = "secret", .password = "pw"}});
  // clang-format on
  EXPECT_EQ(Unzip(archive, Out()), UnzipResult::kFailed);
  EXPECT_FALSE(platform::PathExists(Out()));
}

// Three 1000-byte entries total 3000 bytes. A byte limit of 2999 or an entry limit of 2 each fails
// before "out" exists. Limits exactly equal to the totals succeed, so both limits are inclusive.
TEST_F(UnzipTest, LimitsStopBeforeWriting) {
  std::string archive = Archive({{.name = "a", .content = std::string(1000, 'a')},
                                 // clang-format off
                                 {.name = "b", .content = std::string(1000, 'b')},
                                 {.name = "c", .content = std::string(1000, 'c')}});
  // clang-format on
  EXPECT_EQ(Unzip(archive, Out(), {.max_total_bytes = 2999}), UnzipResult::kFailed);
  EXPECT_EQ(Unzip(archive, Out(), {.max_entries = 2}), UnzipResult::kFailed);
  EXPECT_FALSE(platform::PathExists(Out()));
  EXPECT_EQ(Unzip(archive, Out(), {.max_total_bytes = 3000, .max_entries = 3}),
            UnzipResult::kSuccess);
}

TEST_F(UnzipTest, DamagedDataFailsAndLeavesNoPartialFile) {
  const std::string content = "content that will be damaged";
  std::string archive = Archive({{.name = "a.txt", .content = content, .method = 0}});
  std::string bytes = platform::ReadFile(archive).value();
  // The entry is stored, so its bytes appear verbatim in the archive and can be found by search.
  size_t at = bytes.find(content);
  ASSERT_NE(at, std::string::npos);
  // Flipping bit 0x20 keeps the length but changes one byte, here the letter 't', so only the CRC
  // check can catch it.
  bytes[at + 3] ^= 0x20;
  ASSERT_TRUE(platform::WriteFile(archive, bytes));
  EXPECT_EQ(Unzip(archive, Out()), UnzipResult::kFailed);
  // The damaged entry's file must be removed again after its check fails.
  EXPECT_FALSE(platform::PathExists(Out("a.txt")));
}

// An empty archive or destination, a missing archive, a folder given as archive and a file given
// as destination are parameter errors. An existing file that is not a ZIP is a plain failure.
TEST_F(UnzipTest, ParameterErrorsAndUnreadableArchives) {
  std::string archive = Archive({{.name = "a.txt", .content = "a"}});
  std::string file = dir_.Write("file.txt", "not a directory");
  std::string not_zip = dir_.Write("not.zip", "this is not an archive");
  EXPECT_EQ(Unzip("", Out()), UnzipResult::kParameterError);
  EXPECT_EQ(Unzip(archive, ""), UnzipResult::kParameterError);
  EXPECT_EQ(Unzip(dir_.File("missing.zip"), Out()), UnzipResult::kParameterError);
  EXPECT_EQ(Unzip(dir_.File("out2"), Out()), UnzipResult::kParameterError);
  EXPECT_EQ(Unzip(archive, file), UnzipResult::kParameterError);
  EXPECT_EQ(Unzip(not_zip, Out()), UnzipResult::kFailed);
}

// The shipped corpus: archives from other projects' test suites.
class UnzipCorpusTest : public UnzipTest {
 protected:
  void SetUp() override {
    UnzipTest::SetUp();
    corpus_ = CorpusDir();
    // GTEST_SKIP in SetUp skips the test body, so a checkout without the shared data still passes.
    if (corpus_.empty()) GTEST_SKIP() << "no shared test data beside the repository";
  }
  UnzipResult Extract(const std::string& name, const UnzipLimits& limits = {}) {
    return Unzip(corpus_ + "/" + name, Out(), limits);
  }
  std::string corpus_;
};

TEST_F(UnzipCorpusTest, EveryArchiveStaysInsideTheDestination) {
  // Small limits keep the whole corpus cheap; every outcome is allowed here
  // except a write outside "out" or past the limits.
  const UnzipLimits limits{.max_total_bytes = 64 << 20, .max_entries = 2000};
  for (const std::string& name :
       platform::ListDirectory(corpus_, "*.zip", platform::EntryKind::kFiles)) {
    SCOPED_TRACE(name);
    Extract(name, limits);
    ExpectNothingOutsideOut();
    int64_t total = 0;
    for (const std::string& path : Tree(Out()))
      total += std::max<int64_t>(0, platform::FileSize(Out(path)));
    EXPECT_LE(total, 64 << 20);
    platform::RemoveDirectoryTree(Out());
  }
}

// Each archive must fail before "out" is created. /tmp/evil.txt must not exist afterwards either.
TEST_F(UnzipCorpusTest, PathEscapesFailWithNothingWritten) {
  for (const char* name :
       {"snyk_zip-slip.zip", "snyk_zip-slip-win.zip", "yauzl_failure_absolute_path_C_xt.zip",
        "yauzl_failure_absolute_path_atxt.zip", "yauzl_failure_invalid_relative_path_xt.zip"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Extract(name), UnzipResult::kFailed);
    EXPECT_FALSE(platform::PathExists(Out()));
  }
  EXPECT_FALSE(platform::PathExists("/tmp/evil.txt"));
}

// Archives using several encryption schemes must all fail without creating out.
TEST_F(UnzipCorpusTest, EncryptedArchivesFail) {
  for (const char* name :
       {"libzip_encrypt-aes128.zip", "libzip_encrypt-aes256.zip",
        "libzip_encrypt-pkware-noentropy.zip", "yauzl_success_traditional-encryption.zip",
        "yauzl_failure_strong_encryption_is_not_supported.zip"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Extract(name), UnzipResult::kFailed);
    EXPECT_FALSE(platform::PathExists(Out()));
  }
}

// out is removed after each archive, so each run starts from a missing destination.
TEST_F(UnzipCorpusTest, WellFormedArchivesExtract) {
  for (const char* name :
       {"yauzl_success_empty.zip", "yauzl_success_zip64.zip", "libzip_streamed-zip64.zip",
        "yauzl_success_streaming.zip", "yauzl_success_unicode.zip",
        "yauzl_success_unicode-path-extra-field.zip", "yauzl_success_directories.zip",
        "yauzl_success_everything.zip", "yauzl_success_windows-7-zip.zip",
        "libzip_test-utf8.zip"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Extract(name), UnzipResult::kSuccess);
    platform::RemoveDirectoryTree(Out());
  }
}

// Quickly: in the processor time of this thread, which a loaded machine
// does not stretch.
TEST_F(UnzipCorpusTest, BombsStopWithinTheLimitsQuickly) {
  // The 10 second bound at the end covers all three extractions.
  auto start = testing::ThreadCpuTime();
  // 251 overlapping entries declaring hundreds of gigabytes.
  EXPECT_EQ(Extract("overlap-bomb_zbsm.zip"), UnzipResult::kFailed);
  EXPECT_FALSE(platform::PathExists(Out()));
  // The outer archive holds a small zip whose one entry is 4 GiB of zeros.
  ASSERT_EQ(Extract("libzip_bigzero-zip.zip"), UnzipResult::kSuccess);
  std::vector<std::string> inner = Tree(Out());
  ASSERT_EQ(inner.size(), 1u);
  std::string nested = dir_.File("nested.zip");
  // The inner archive is moved out of out, so the next Unzip writes into an empty out. Its 4 GiB
  // declared size exceeds the 2 GiB default, so it must fail.
  ASSERT_TRUE(platform::MoveFile(Out(inner[0]), nested));
  EXPECT_EQ(Unzip(nested, Out()), UnzipResult::kFailed);
  // out still exists from the first extraction but must be empty.
  EXPECT_TRUE(Tree(Out()).empty());
  EXPECT_LT(testing::ThreadCpuTime() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace zelmor::manager
