// The durable note of one source removal in progress: a recovery record naming the private name
// ".zorva-<hex>.del" the source is moved to before it is unlinked, with the identity of the
// source's folder and of the source itself, and the source's name. A crash between the move and
// the unlink leaves a record with which the start-up sweep finishes the removal, as the recorded
// inode only, or else gives the file its name back.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "base/unique_fd.h"

namespace zorva {

class RemovalRecord {
 public:
  RemovalRecord() noexcept = default;
  // Unlinks the record (then releases its lock), unless Keep() was called.
  ~RemovalRecord();
  RemovalRecord(const RemovalRecord&) = delete;
  RemovalRecord& operator=(const RemovalRecord&) = delete;

  // Creates the record in the existing recovery directory, locked, written and flushed together
  // with its directory entry. `directory_path` is the canonical path of the source's folder,
  // `name` the source's file name there, `directory` the folder's status and `source` the
  // converted file's. Returns 0 or the platform-neutral
  // system code of the failure (the source must then stay). Throws only std::bad_alloc.
  std::uint32_t Create(const std::string& directory_path, const std::string& name, const struct stat& directory,
                       const struct stat& source);

  // ".zorva-<hex>.del", the hex being the record's.
  const std::string& private_name() const noexcept { return private_name_; }

  // Something the record names may still be there: the record stays for the start-up sweep.
  void Keep() noexcept { keep_ = true; }

 private:
  UniqueFd recovery_directory_;
  UniqueFd record_;  // holds an exclusive flock for the record's whole life
  std::string record_name_;
  std::string private_name_;
  bool keep_ = false;
};

}  // namespace zorva
