// Copies of texts that the co-simulation tool hands out as C texts.
#pragma once

#include <string>

namespace qbz {

// A copy in array storage (release with delete[]); a null text gives an empty text.
char* allocateAndCopyString(const char* text);
// A copy of the characters up to the first NUL, in array storage (release with delete[]).
char* allocateAndCopyString(const std::string& text);

// A copy in C storage (release with free); a null text gives an empty text. When storage runs
// out, reports "Out of memory" and returns null.
char* mallocAndCopyString(const char* text);
// A copy of the characters up to the first NUL, in C storage (release with free).
char* mallocAndCopyString(const std::string& text);

}  // namespace qbz
