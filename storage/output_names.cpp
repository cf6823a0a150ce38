/*
 * Builds the numbered variants of an output file name.
 */
#include "storage/output_names.h"

namespace zorva {

std::string CandidateName(const std::string& file_name, unsigned number) {
  if (number == 0) return file_name;
  // rfind finds the last dot, so CandidateName("game.v1.nsp", 2) gives "game.v1 (2).nsp"; with no
  // dot the number goes at the end.
  const std::string::size_type dot = file_name.rfind('.');
  const std::string::size_type stem_end = dot == std::string::npos ? file_name.size() : dot;
  return file_name.substr(0, stem_end) + " (" + std::to_string(number) + ")" + file_name.substr(stem_end);
}

}  // namespace zorva
