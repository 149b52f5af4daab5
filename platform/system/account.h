// The accounts of the system: which one this process runs as, which one owns
// a file, its name, and the switch of a program started by root to the
// account that owns the files it is about to write, so that what it makes
// stays that account's. Thread-safe, but BecomeAccount changes the whole
// process: call it before any other thread starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelmor::platform {

// The effective account (user id) of this process.
int EffectiveAccount();

// The account that owns the file or folder; nullopt when it cannot be looked
// at.
std::optional<int> OwnerOf(std::string_view path);

// The account's login name, or its number as text when it has none.
std::string AccountName(int uid);

// Makes the process run as `uid`, with that account's primary group and
// supplementary groups (none when the account has no entry), for good: the
// real, effective and saved ids all change. False with the reason in
// `error` when the system refuses.
bool BecomeAccount(int uid, std::string* error);

}  // namespace zelmor::platform
