// The names publishing may give an NSP: the requested file name, then, where numbering is
// allowed, "stem (1).ext" up to "stem (99999).ext", the extension being everything from the
// last "." on.
#pragma once

#include <string>

namespace zorva {

inline constexpr unsigned kLastNumberedCandidate = 99999;

// Candidate `number` for `file_name`; 0 is the file name itself.
std::string CandidateName(const std::string& file_name, unsigned number);

}  // namespace zorva
