// What is wrong with the two handler registries of a site, RunDll.xml (POST
// handlers) and ApiDll.xml (API handlers), in one place for the running
// site and the check mode. A running site says the faults that take
// handlers away from it as a whole, once each: a registry that does not
// parse or has no <Post>, and APIs listed out of order. The check mode
// also names every entry that cannot answer: no <Url>, <Link> or <Name>, a
// library outside DLL/ or not there, an entry that another one hides.
// The lookup itself is not changed by any of this. Thread-safe: functions
// read the files and the process's loaded registry only.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/formats/xml_reader.h"
#include "website/core/config_problem.h"
#include "website/core/process_state.h"

namespace zelmor {

inline constexpr std::string_view kPostRegistryFile = "RunDll.xml";
inline constexpr std::string_view kApiRegistryFile = "ApiDll.xml";

// Why the POST registry `load` (opened from `path`) serves no handler at
// all: it does not parse, or it has no <Post>. None when it is missing (the
// site has no POST handlers) or fine.
std::optional<ConfigProblem> PostRegistryFault(const platform::XmlLoad& load,
                                               std::string_view path);

// Why the API registry loaded at start serves less than it lists: it did
// not parse (read again to say why), or its first API out of ascending
// order, which may then not be found. None when it is missing or fine.
std::optional<ConfigProblem> ApiRegistryFault(const ProcessState& process);

// Every problem of RunDll.xml and of ApiDll.xml (as `process` loaded it at
// start) in the instance folder of `process`, in file order.
std::vector<ConfigProblem> CheckPostRegistry(const ProcessState& process);
std::vector<ConfigProblem> CheckApiRegistry(const ProcessState& process);

// Says each fault once: true the first time a fault is met after the
// registry was last without one (or ever). Thread-safe.
class FaultLatch {
 public:
  bool FirstTime(const std::optional<ConfigProblem>& fault);

 private:
  std::mutex lock_;
  std::optional<ConfigProblem> said_;  // guarded by lock_
};

// The first time `latch` meets `fault`: writes it to standard error and
// returns its access log line ("* [I] ...;" CR LF). Otherwise "".
std::string SayOnce(FaultLatch& latch, const std::optional<ConfigProblem>& fault);

}  // namespace zelmor
