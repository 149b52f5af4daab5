// Where an archive entry may be written: its name turned into a path
// relative to the destination, or a refusal. A backslash counts as a
// separator (archives made on Windows use it), but only a single-byte one: a
// GB18030 character whose second byte is 0x5C stays whole. Names that are
// absolute ("/x", "\x"), carry a drive prefix ("C:"), hold a NUL byte, or
// climb above the destination through ".." are refused; ".." that stays
// inside ("a/../b") is resolved, and names like "..foo" are ordinary. Pure,
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelmor::manager {

struct EntryTarget {
  std::string relative;    // "/"-separated, no "." or ".." parts; empty for the destination itself
  bool directory = false;  // the name ended with a separator
};

// The target of an entry name (program text), or nullopt when it would leave
// the destination or names nothing.
std::optional<EntryTarget> ResolveEntryName(std::string_view name);

}  // namespace zelmor::manager
