// A text field limit counted in program-text bytes (GB18030), the way the
// system's limits are stated: two bytes for a Chinese character, one for
// ASCII. Typing or pasting past the limit is refused, as in a field whose
// limit counts bytes. GUI thread only.
#pragma once

#include <QValidator>

namespace zelmor::platform::qt {

class ByteLimitValidator : public QValidator {
 public:
  ByteLimitValidator(int max_bytes, QObject* parent) : QValidator(parent), max_bytes_(max_bytes) {}
  State validate(QString& input, int& position) const override;

 private:
  int max_bytes_;
};

}  // namespace zelmor::platform::qt
