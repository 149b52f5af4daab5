/*
 * Accepts text whose program-text encoding fits in max_bytes_ and refuses anything longer,
 * whatever the cursor position.
 */
#include "platform/qt/byte_limit_validator.h"

#include "platform/qt/qt_text.h"

namespace zelmor::platform::qt {

QValidator::State ByteLimitValidator::validate(QString& input, int& /*position*/) const {
  return FromQString(input).size() <= static_cast<size_t>(max_bytes_) ? Acceptable : Invalid;
}

}  // namespace zelmor::platform::qt
