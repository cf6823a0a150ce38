// The reference vectors in tests/data/vectors, made with the standard zstd and openssl tools
// independently of this code, as listed in their vectors.json.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorva::test {

struct ReferenceVector {
  std::string name;
  bool must_convert = false;
  std::string input_path;     // absolute
  std::string output_name;    // good vectors
  std::string expected_path;  // good vectors: the NSP it must become
  std::uint32_t kind = 0;     // bad vectors: the ErrorKind
  std::vector<std::string> messages;  // bad vectors: any one of them is right

  // Whether an Outcome line is one of the failures listed for this vector.
  bool IsListedFailure(const std::string& outcome) const;
};

std::vector<ReferenceVector> LoadReferenceVectors();

// "NotNsz" -> NotNsz, and so on for every ErrorKind name.
std::uint32_t ErrorKindFromName(const std::string& name);

}  // namespace zorva::test
