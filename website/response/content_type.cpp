#include "website/response/content_type.h"

namespace zelmor {

std::string FileExtension(std::string_view) { return std::string(); }
void ChooseContentType(RequestState&) {}

}  // namespace zelmor
