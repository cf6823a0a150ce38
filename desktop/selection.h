// The NSZ files the user has chosen: in order, each name once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorva::desktop {

class Selection {
 public:
  // Makes `files` the selection, keeping the first occurrence of each name in its order. Names
  // are compared exactly: names that differ only in letter case are different files here. An
  // empty list changes nothing and returns false. The size of a single file is read now.
  bool Replace(const std::vector<std::wstring>& files);

  const std::vector<std::wstring>& files() const noexcept { return files_; }
  bool empty() const noexcept { return files_.empty(); }
  // 0 with several files, or when the size cannot be read (the subtitle then shows 0.0 MB
  // instead of failing the choice).
  std::uint64_t single_file_size() const noexcept { return single_file_size_; }

 private:
  std::vector<std::wstring> files_;
  std::uint64_t single_file_size_ = 0;
};

}  // namespace zorva::desktop
