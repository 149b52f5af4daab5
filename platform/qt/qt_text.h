// Program text (GB18030 bytes) to and from the QString a widget shows.
// Views convert at the boundary and nowhere else. Thread-safe.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace zelmor::platform::qt {

QString ToQString(std::string_view program_text);
std::string FromQString(const QString& text);

}  // namespace zelmor::platform::qt
