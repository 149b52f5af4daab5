// The form fields of a multipart body, as handed to a POST handler. Each
// part is written to a scratch file in the connection's spool folder as
// "POST  HTTP/1.1" CR LF followed by the part, and read back with the
// request head parser, so the part's header lines become a header table
// and its content the body. Its Content-Disposition parameters then give
// the fields, in order:
//   name=N      field "name-N" holding the part's content;
//   filename=F  field "filename-" + the latest N of the request (also from
//               an earlier part) holding the bytes of F.
// Double quotes are removed from parameter values, and parameters whose
// value is then empty add nothing; parameter names are compared in lower
// case. Thread-safe (each call writes its own scratch file).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "website/extensions/multipart.h"

namespace zelmor {

struct FormFields {
  std::vector<std::string> names;  // "name-N" / "filename-N"
  std::vector<std::string> data;   // one entry per name, same order
  // Why the fields are incomplete: a part that could not be written to the
  // scratch file. Empty when every part was read.
  std::string failure;
};

// The fields of `parts`; the scratch file gets a fresh name in
// `spool_folder` once and is rewritten for each part.
FormFields CollectFormFields(const MultipartParts& parts, std::string_view spool_folder);

}  // namespace zelmor
