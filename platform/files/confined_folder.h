// Writing files and folders beneath one folder without ever leaving it. The
// folder is opened once; every relative path is then resolved below it, one
// name at a time, with no symbolic link followed (not even as the last name)
// and no ".." allowed, so a link planted inside the folder cannot send a
// write elsewhere. Used where a script or archive decides the relative names
// (extraction of `Unzip`). Paths are program text (GB18030), relative paths
// use "/".
//
// Two ways of resolving give the same result: the kernel's openat2() with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, and, where the kernel has no
// openat2 (before Linux 5.6, or a sandbox refusing it), a walk that opens
// each name with O_NOFOLLOW. Objects are immutable after Open and may be
// used from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

namespace zelmor::platform {

class ConfinedFolder {
 public:
  enum class Resolution {
    kBest,  // openat2 where the kernel has it, else the walk
    kWalk,  // always the walk (tests of the fallback)
  };

  // An open file written from its start; closes on destruction.
  class File {
   public:
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool Write(std::string_view bytes);
    // Closes now; false when a write error shows only at closing.
    bool Close();

   private:
    friend class ConfinedFolder;
    explicit File(int fd) : fd_(fd) {}
    int fd_ = -1;
  };

  // The folder `path` (links in `path` itself are followed: the caller named
  // it); nullptr when it is not an openable folder.
  static std::unique_ptr<ConfinedFolder> Open(std::string_view path,
                                              Resolution resolution = Resolution::kBest);
  ~ConfinedFolder();
  ConfinedFolder(const ConfinedFolder&) = delete;
  ConfinedFolder& operator=(const ConfinedFolder&) = delete;

  // Creates the folder `relative` with every missing folder above it; true
  // when it is a folder now. False when a name on the way is a link or a
  // file. An empty path is the folder itself.
  bool CreateFolders(std::string_view relative) const;
  // Opens the file `relative` for writing from the start: a missing file is
  // created, an existing one emptied. nullopt when its folder is missing,
  // a name on the way is a link, or the name is not a regular file (a link,
  // a folder, a device): then nothing is created or emptied.
  std::optional<File> CreateFile(std::string_view relative) const;
  // Deletes the file `relative` (never a folder; a link is removed as a link).
  bool DeleteFile(std::string_view relative) const;

 private:
  ConfinedFolder(int fd, Resolution resolution) : fd_(fd), resolution_(resolution) {}
  int fd_;
  Resolution resolution_;
};

}  // namespace zelmor::platform
