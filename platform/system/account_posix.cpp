// getpwuid_r for names and groups, setresgid/setresuid for the switch:
// groups first, while the process may still change them.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/files/files.h"
#include "platform/system/account.h"

namespace zelmor::platform {

namespace {

// The account's entry: its name and group, false when there is none.
bool LookUp(int uid, std::string& name, gid_t& group) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr)
    return false;
  name = entry.pw_name;
  group = entry.pw_gid;
  return true;
}

}  // namespace

int EffectiveAccount() { return static_cast<int>(::geteuid()); }

std::optional<int> OwnerOf(std::string_view path) {
  struct stat info {};
  if (::stat(NativePath(path).c_str(), &info) != 0) return std::nullopt;
  return static_cast<int>(info.st_uid);
}

std::string AccountName(int uid) {
  std::string name;
  gid_t group = 0;
  return LookUp(uid, name, group) ? name : std::to_string(uid);
}

bool BecomeAccount(int uid, std::string* error) {
  std::string name;
  gid_t group = static_cast<gid_t>(uid);
  bool known = LookUp(uid, name, group);
  bool groups_set = known ? ::initgroups(name.c_str(), group) == 0 : ::setgroups(0, nullptr) == 0;
  if (groups_set && ::setresgid(group, group, group) == 0 &&
      ::setresuid(static_cast<uid_t>(uid), static_cast<uid_t>(uid), static_cast<uid_t>(uid)) == 0)
    return true;
  if (error != nullptr) *error = LastErrorText();
  return false;
}

}  // namespace zelmor::platform
