// The form fields of a multipart body, as handed to a POST handler. Reading
// a form is pure: each part's header lines are read with the request head
// parser (behind the line "POST  HTTP/1.1" CR LF, as if the part were a
// request), and its Content-Disposition parameters give the fields, in
// order:
//   name=N      field "name-N" holding the part's content;
//   filename=F  field "filename-" + the latest N of the request (also from
//               an earlier part) holding the bytes of F.
// Double quotes are removed from parameter values, and parameters whose
// value is then empty add nothing; parameter names are compared in lower
// case. Several names in one part share its content: it is written once.
//
// Writing a form puts each part, behind the same line, into one scratch
// file in the connection's spool folder (rewritten part by part), and the
// data of the fields into fresh files of the Tmp folder, straight from the
// body: no field is copied in memory.
//
// One evil body could otherwise make a million parts, a part header of a
// million names, or names that break the lists a handler receives, so a
// form is refused (413 or 400) before anything is written when it goes
// beyond the bounds below. Thread-safe (each call writes its own files).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "website/extensions/multipart.h"

namespace zelmor {

// Parts of one form. Browsers send one part per field; every part costs a
// scratch rewrite, and a part of a million empty fields costs a million.
inline constexpr size_t kMaxFormParts = 1000;
// Field entries of one form, and so files in Tmp for one request.
inline constexpr size_t kMaxFormFields = 1000;
// Header lines of one part, with its blank line. A browser's part header is
// a Content-Disposition with name and file name and a Content-Type: a few
// hundred bytes, a long file name a few KiB.
inline constexpr size_t kMaxPartHeadBytes = 16 * 1024;

enum class FormRefusal {
  kNone,
  kTooLarge,     // more parts, fields or header bytes than the bounds allow: 413
  kIllegalName,  // a field name holding "|?|" (or its start at its end) or a NUL: 400
};

struct FormPart {
  std::string_view bytes;    // the whole part: header lines, blank line, content
  std::string_view content;  // what follows the blank line
};

struct FormEntry {
  std::string name;           // "name-N" or "filename-N"
  size_t part = 0;            // index of the part in FormFields::parts
  bool is_file_name = false;  // holds `file_name`, not the part's content
  std::string file_name;      // F of a filename entry
};

struct FormFields {
  // Views into the MultipartParts the form was read from, which must
  // outlive them.
  std::vector<FormPart> parts;
  std::vector<FormEntry> entries;  // in order, each part's after the previous part's
  FormRefusal refusal = FormRefusal::kNone;
  std::string reason;  // what was refused
};

// The fields of `parts`, or the refusal of the whole form.
FormFields ReadFormFields(const MultipartParts& parts);

// A form written out: what the handler receives as its eighth and ninth
// texts.
struct FieldFiles {
  std::string names;  // each entry's name followed by "|?|"
  std::string paths;  // each entry's data file followed by "|?|", same order
  // Why the form is incomplete: a scratch or data file that could not be
  // written. Empty when all was written.
  std::string failure;
};

// Writes the scratch file (a fresh name in `spool_folder`, taken at the
// first part) and the data files of `fields` into `tmp_folder`.
FieldFiles WriteFormFields(const FormFields& fields, std::string_view spool_folder,
                           std::string_view tmp_folder);

}  // namespace zelmor
