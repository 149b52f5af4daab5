// Error and notice pages built from a template per status code:
// <server directory>/WebsiteSettings/<code>.shtml, UTF-8, with placeholders
// "<!-- Name -->" filled from a list of fields. Field values are program
// text (GB18030), converted to UTF-8 and HTML-escaped before they go into
// the page, so request paths and hosts cannot inject markup. The template is
// read on every call (edits apply at once). Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "website/core/request_state.h"

namespace zelmor {

// (name, value) pairs, in the order they are substituted.
using StatusFields = std::vector<std::pair<std::string, std::string>>;

// The page for `code`: every placeholder of each field, in field order, left
// to right, replaced by the escaped value. With `raw` the values are taken
// as they are (no GB18030 to UTF-8 conversion); they are escaped either way.
// A missing template gives the empty page.
std::string StatusPage(int code, const StatusFields& fields, bool raw = false);

// Decides the answer: the page of `code` as its body and the status of
// `code`.
void SetStatusPage(Answer& answer, int code, const StatusFields& fields = {});

}  // namespace zelmor
