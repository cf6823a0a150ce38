// The private place one conversion writes its NSP into before publishing: a temporary
// directory ".zorva-<32 hex>.tmp" beside the final file (same file system, so publishing is a
// rename), holding the data file "data", plus a durable, flock-held recovery record naming both
// by identity, so a crash at any later moment leaves leftovers the next start can remove.
//
// The record exists before the directory does: first as a reservation (complete, flushed, all
// four identities zero: "the directory it names may or may not exist"), then, once the
// directory and its data file are made, rewritten with their identities.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/cancellation.h"
#include "base/unique_fd.h"
#include "storage/recovery_record.h"

namespace zorva {

// Throws when an NSP of `required_bytes` would not fit beside `output_path`: "The output exceeds
// this filesystem's file-size limit" (FAT family, system code 223) or "There is not enough free
// space for the NSP" (system code 112), both carrying the required and available bytes. A
// snapshot only; nothing is reserved.
void CheckOutputSpace(const std::string& output_path, std::uint64_t required_bytes,
                      const CancelFlag* cancel_flag);

class TemporaryOutput;

// Resets `owner` to a fresh handle first; on failure the half-built handle is destroyed (with
// the same removal rules), `owner` is left empty and the error propagates.
//
// Fails before anything is written when the NSP could not be published: a name longer than the
// folder allows ("The output file name is too long", PathError, system code 206) for the name
// publishing would take now (with `numbering_allowed`, the first free "stem (n).ext").
void CreateTemporaryOutput(std::unique_ptr<TemporaryOutput>& owner, const std::string& output_path,
                           const CancelFlag* cancel_flag, bool numbering_allowed = true);

class TemporaryOutput {
 public:
  TemporaryOutput() noexcept = default;
  // Removes the data file and the temporary directory when their identities still match, and
  // then the record, unless a step failed or a flush after publishing failed: in that case the
  // record stays for the next start-up sweep. A temporary directory that was made but could not
  // be opened is removed by name, which only an empty directory allows. Never throws.
  ~TemporaryOutput();
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;

  // The NSP is written through this descriptor (read-write); publishing closes it.
  int DataFileDescriptor() const noexcept { return data_file_.Get(); }
  // System code of the first flush that failed after publishing; 0 when none failed.
  std::uint32_t PublishSyncCode() const noexcept { return publish_sync_code_; }

  // For publishing by claim: rewrites the record, flushed, to say that the empty file `claim`
  // now claims `name` in the output directory, or (without `claim`) that no claim of ours is left
  // there. Returns 0 or the errno. Never throws.
  int RecordClaim(const std::string& name, const struct stat* claim) noexcept;

 private:
  friend void CreateTemporaryOutput(std::unique_ptr<TemporaryOutput>& owner, const std::string& output_path,
                                    const CancelFlag* cancel_flag, bool numbering_allowed);
  friend std::string PublishTemporaryOutput(TemporaryOutput& output, const std::string& output_path,
                                             bool numbering_allowed, const CancelFlag* cancel_flag);

  void Create(const std::string& output_path, bool numbering_allowed, const CancelFlag* cancel_flag);
  void RequireNameFits(const std::string& file_name, bool numbering_allowed) const;
  void ReserveNames(const CancelFlag* cancel_flag);
  // Creates and locks the record for the current names; false when the name is taken or a
  // sweep got to the fresh record first.
  bool CreateLockedRecord();
  void CreateDataFile();
  // Writes the whole record at its start: the reservation, or the record with identities.
  void WriteRecord(const RecoveryRecord& record, const CancelFlag* cancel_flag);

  RecoveryRecord RecordWithIdentities() const;
  void SyncOrThrow(int fd, const char* message) const;
  bool RemoveTemporaryDirectory() noexcept;
  void RemoveRecord() noexcept;

  // Declared in creation order; the destructor closes them explicitly, the record last.
  UniqueFd output_directory_;
  UniqueFd recovery_directory_;
  UniqueFd record_;  // holds an exclusive flock for the whole life of the handle
  UniqueFd temporary_directory_;
  UniqueFd data_file_;
  std::string storage_directory_;         // canonical absolute path of the output directory
  std::string temporary_directory_name_;  // ".zorva-" + hex + ".tmp"
  std::string record_name_;               // hex + ".journal"
  RecoveryRecord record_content_;         // as last written
  std::size_t record_size_ = 0;
  struct stat output_directory_status_ {};
  struct stat data_file_status_ {};  // as created: identity and owner
  // What this file system gives a new file created with mode 0666 here (the umask, a default
  // ACL or the mount options decide it): the mode the NSP is published with.
  mode_t new_file_mode_ = 0600;
  bool temporary_directory_made_ = false;
  bool data_file_made_ = false;
  std::uint32_t publish_sync_code_ = 0;
};

}  // namespace zorva
