#include "platform/qt/qt_text.h"

#include "platform/text/text_codec.h"

namespace zelmor::platform::qt {

QString ToQString(std::string_view program_text) {
  std::string utf8 = Gb18030ToUtf8(program_text);
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string FromQString(const QString& text) {
  QByteArray utf8 = text.toUtf8();
  return Utf8ToGb18030(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

}  // namespace zelmor::platform::qt
