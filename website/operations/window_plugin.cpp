#include "website/operations/window_plugin.h"

#include <vector>

#include "platform/system/dynamic_library.h"
#include "platform/system/message_box.h"

namespace zelmor {

std::unique_ptr<LoadedServerWindow> LoadServerWindow(std::string_view folder,
                                                     const ServerWindowStart& start,
                                                     ServerWindowHost& host) {
  std::string path = std::string(folder) + "/" + std::string(kServerWindowPlugin);
  auto fail = [](const std::string& reason) {
    platform::ShowMessage("ZELMOR", "No window: " + reason, platform::MessageIcon::kError);
    return nullptr;
  };
  platform::LoadedLibrary loaded = platform::DynamicLibrary::Load(path);
  if (!loaded.library) return fail(loaded.error);
  platform::FoundSymbol entry = loaded.library->Find(kServerWindowEntry);
  if (entry.address == nullptr) return fail(entry.error);

  // Kept until the process ends: the toolkit's own threads and exit
  // handlers may still run its code after the window has gone.
  static auto* kept = new std::vector<std::unique_ptr<platform::DynamicLibrary>>;
  kept->push_back(std::move(loaded.library));

  auto open = reinterpret_cast<OpenServerWindowFunction>(entry.address);
  std::unique_ptr<ServerWindowSession> session(open(start, host));
  if (!session) return fail("the window toolkit cannot start");
  return std::make_unique<LoadedServerWindow>(std::move(session));
}

}  // namespace zelmor
