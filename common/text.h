// Small text helpers shared by every layer. Text inside the programs is a
// byte string in GB18030; case changes touch ASCII letters only, so a
// double-byte character is never altered. All functions are pure and
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelmor {

// Lower-cases / upper-cases ASCII letters only.
std::string ToLowerAscii(std::string_view text);
std::string ToUpperAscii(std::string_view text);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// Byte order (unsigned) of the two texts as ToLowerAscii would give them,
// without building them: <0, 0 or >0.
int CompareLowered(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);

// Removes ASCII spaces and the full-width space (bytes A1 A1) at both ends;
// tabs stay.
std::string_view TrimBlanks(std::string_view text);

// Splits at every occurrence of `separator`; empty pieces between separators
// are kept. With `drop_trailing_empty` a final empty piece is not returned.
std::vector<std::string> Split(std::string_view text, std::string_view separator,
                               bool drop_trailing_empty = false);

// Replaces every occurrence of `from` (non-empty) by `to`, left to right
// without overlap.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// Value of the leading decimal integer after optional blanks and sign; text
// without one reads as 0. Saturates instead of overflowing.
int64_t LeadingInteger(std::string_view text);

// Value of the decimal digits the text begins with, no blank or sign
// allowed before them; 0 when it begins with none. Saturates.
int64_t LeadingDigits(std::string_view text);

// Value of a leading decimal number (digits, optional fraction); 0 when none.
double LeadingDecimal(std::string_view text);

// Numeric value of a status text such as "404 Not Found".
int StatusCode(std::string_view status_text);

bool IsAscii(std::string_view text);

// `text` with & < > " ' replaced by their HTML character references. GB18030
// trail bytes are never below 0x40, so no multi-byte character is touched.
std::string EscapeHtml(std::string_view text);

// Length in bytes of the GB18030 character that starts at `at`: 1 for
// ASCII, 2 or 4 for a multi-byte character, cut at the end of the text.
size_t CharacterLength(std::string_view text, size_t at);

// Every backslash character turned into "/". The byte 0x5C is also the
// second byte of many double-byte characters (U+4E57 is 81 5C); those are
// stepped over whole so the character survives.
std::string SlashesForBackslashes(std::string_view text);

}  // namespace zelmor
