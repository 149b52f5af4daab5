// Random bytes from the system's generator, fit for secrets (tokens that
// must not be guessed). Thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace zelmor::platform {

// `count` random bytes; nullopt when the system gives none (it blocks only
// until the generator is seeded, once, early at boot).
std::optional<std::string> RandomBytes(std::size_t count);

}  // namespace zelmor::platform
