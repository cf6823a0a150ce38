// The NSZ files the user has chosen: in order, each file once. Paths are bytes, as the system
// calls take them; only what is shown of them becomes text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorva::desktop {

class Selection {
 public:
  // Makes `files` the selection: DistinctFiles of them, so each file is kept once, at its first
  // occurrence and made absolute, however it was spelt (relative, through "..", a hard or a
  // symbolic link). An empty list changes nothing and returns false. The size of a single file is
  // read now.
  bool Replace(const std::vector<std::string>& files);

  const std::vector<std::string>& files() const noexcept { return files_; }
  bool empty() const noexcept { return files_.empty(); }
  // 0 with several files, or when the size cannot be read (the subtitle then shows 0.0 MB
  // instead of failing the choice).
  std::uint64_t single_file_size() const noexcept { return single_file_size_; }

 private:
  std::vector<std::string> files_;
  std::uint64_t single_file_size_ = 0;
};

}  // namespace zorva::desktop
