// The private place one conversion writes its NSP into before publishing: a temporary
// directory ".zorva-<32 hex>.tmp" beside the final file (same file system, so publishing is a
// rename), holding the data file "data", plus a durable, flock-held recovery record naming both
// by identity, so a crash at any later moment leaves leftovers the next start can remove.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/cancellation.h"
#include "base/unique_fd.h"

namespace zorva {

// Throws when an NSP of `required_bytes` would not fit beside `output_path`: "The output exceeds
// this filesystem's file-size limit" (FAT family, system code 223) or "There is not enough free
// space for the NSP" (system code 112), both carrying the required and available bytes. A
// snapshot only; nothing is reserved.
void CheckOutputSpace(const std::string& output_path, std::uint64_t required_bytes,
                      const CancelFlag* cancel_flag);

class TemporaryOutput {
 public:
  TemporaryOutput() noexcept = default;
  // Removes the data file and the temporary directory when their identities still match, and
  // then the record, unless a step failed or a flush after publishing failed: in that case the
  // record stays for the next start-up sweep. Never throws.
  ~TemporaryOutput();
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;

  // The NSP is written through this descriptor (read-write).
  int DataFileDescriptor() const noexcept { return data_file_.Get(); }
  // System code of the first flush that failed after publishing; 0 when none failed.
  std::uint32_t PublishSyncCode() const noexcept { return publish_sync_code_; }

 private:
  friend void CreateTemporaryOutput(std::unique_ptr<TemporaryOutput>& owner,
                                    const std::string& output_path, const CancelFlag* cancel_flag);
  friend std::string PublishTemporaryOutput(TemporaryOutput& output, const std::string& output_path,
                                             bool numbering_allowed, const CancelFlag* cancel_flag);

  void Create(const std::string& output_path, const CancelFlag* cancel_flag);
  void AllocateUniqueNames();
  // Unlinks the record just created (still empty, never locked by this handle) and closes it.
  void DiscardEmptyRecord() noexcept;
  void WriteRecord(const CancelFlag* cancel_flag);
  bool RemoveTemporaryDirectory() noexcept;
  void RemoveRecord() noexcept;

  // Declared in creation order; the destructor closes them explicitly in the reverse order.
  UniqueFd output_directory_;
  UniqueFd temporary_directory_;
  UniqueFd data_file_;
  UniqueFd recovery_directory_;
  UniqueFd record_;  // holds an exclusive flock for the whole life of the handle
  std::string storage_directory_;         // canonical absolute path of the output directory
  std::string temporary_directory_name_;  // ".zorva-" + hex + ".tmp"
  std::string record_name_;               // hex + ".journal"
  struct stat output_directory_status_ {};
  struct stat data_file_status_ {};
  std::uint32_t publish_sync_code_ = 0;
};

// Resets `owner` to a fresh handle first; on failure the half-built handle is destroyed (with
// the same removal rules), `owner` is left empty and the error propagates.
void CreateTemporaryOutput(std::unique_ptr<TemporaryOutput>& owner, const std::string& output_path,
                           const CancelFlag* cancel_flag);

}  // namespace zorva
