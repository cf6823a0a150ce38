// Names and byte format of a recovery record: the file that names one conversion's temporary
// directory together with the device and inode numbers of that directory and its data file,
// so a later start can remove exactly those objects and nothing that merely shares a name.
// A record of the same format names a source being removed instead: its path ends in the
// private name ".zorva-<hex>.del" the source is moved to, the directory fields identify the
// source's folder and the data fields the source itself.
//
// A record whose inode and data fields are all zero is a reservation: written before the
// temporary directory exists, it names a directory that may or may not be there. Its directory
// device is that of the folder the directory is made in (zero in records of older versions).
//
// A removal record also carries the name the source had, so that a source the sweep cannot prove
// to be the converted file can be given its name back. A temporary directory's record carries,
// once its NSP is published by claiming the final name with an empty file, that name and the
// claim's identity, so that the sweep can remove an empty claim a kill left behind.
//
// Layout (little-endian): magic "ZORVAP01" | dir dev u64 | dir ino u64 | data dev u64 |
// data ino u64 | path length u16 | tail length u16 | CRC-32 u32 | path (UTF-8) | tail. The tail is
// a removal's original name, or a claim: claim dev u64 | claim ino u64 | name. Records of older
// versions have no tail (its length field was zero).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva {

inline constexpr std::string_view kRecordMagic = "ZORVAP01";
inline constexpr std::size_t kRecordHeaderSize = 48;
inline constexpr std::size_t kRecordMaxSize = 65536;
inline constexpr std::size_t kRecordMaxPathLength = kRecordMaxSize - kRecordHeaderSize;  // 65488
inline constexpr std::size_t kRecordChecksumOffset = 44;

inline constexpr std::size_t kUniqueHexLength = 32;
inline constexpr std::string_view kTemporaryDirectoryPrefix = ".zorva-";
inline constexpr std::string_view kTemporaryDirectorySuffix = ".tmp";
inline constexpr std::string_view kRemovalNameSuffix = ".del";
inline constexpr std::string_view kRecordNameSuffix = ".journal";
inline constexpr const char* kDataFileName = "data";

struct RecoveryRecord {
  std::uint64_t directory_device = 0;
  std::uint64_t directory_inode = 0;
  std::uint64_t data_device = 0;
  std::uint64_t data_inode = 0;
  std::string path;  // absolute path of the temporary directory, or of the removal's private name
  std::string original_name;  // a removal's: the source's file name in the same folder; else empty
  // A temporary directory's, while its NSP takes the final name by claiming it: that name in the
  // output folder, and the identity of the empty file made to claim it (zero: none, or given up).
  std::string claim_name;
  std::uint64_t claim_device = 0;
  std::uint64_t claim_inode = 0;
};


// 32 characters, each one of "0123456789abcdef" (upper case does not qualify).
bool IsUniqueHex(std::string_view text) noexcept;
// The unique digits of a new name: `kUniqueHexLength / 2` random bytes in lower-case hex.
std::string UniqueHexOf(const unsigned char (&bytes)[kUniqueHexLength / 2]);
// hex + ".journal"
bool IsRecordFileName(std::string_view name) noexcept;
// ".zorva-" + hex + ".tmp"
bool IsTemporaryDirectoryName(std::string_view name) noexcept;
// ".zorva-" + hex + ".del": a source on its way out.
bool IsRemovalName(std::string_view name) noexcept;

std::string TemporaryDirectoryNameFor(std::string_view unique_hex);
std::string RemovalNameFor(std::string_view unique_hex);
std::string RecordFileNameFor(std::string_view unique_hex);

// ISO-HDLC CRC-32 (as in zlib and PNG) of a record, with bytes 44..47 taken as zero.
std::uint32_t RecordChecksum(const unsigned char* bytes, std::size_t size) noexcept;

// The whole record, checksum included. The caller guarantees that the path and the tail together
// take at most 65488 bytes.
std::vector<unsigned char> EncodeRecoveryRecord(const RecoveryRecord& record);

// Whether the record names a source being removed rather than a temporary directory.
bool NamesRemoval(const RecoveryRecord& record) noexcept;
// A reservation: written, complete and flushed, before the temporary directory it names is made,
// so the inodes are still zero (the directory device is the output folder's, or zero). The directory may or may not exist; if it does, it was
// made by the conversion that wrote the reservation, holding at most that conversion's "data".
bool IsReservation(const RecoveryRecord& record) noexcept;

// Content rules of a record read from the file `record_file_name` (magic, length fields,
// checksum, path shape (a temporary directory or a removal name), matching unique digits, an
// original name only in a removal record, a claim only in a temporary directory's, each name a
// single usable file name). The
// file-level rules (owner, mode, links, size) are the reader's business: see ReadRecoveryRecord.
std::optional<RecoveryRecord> DecodeRecoveryRecord(const std::vector<unsigned char>& bytes,
                                                   std::string_view record_file_name);

// Reads and validates the record open on `record_fd`: a regular file of the effective user with
// one link, no group/other mode bits and 48..65536 bytes, all of which must be readable, then
// the content rules. Returns nothing for an invalid record (std::bad_alloc may pass).
std::optional<RecoveryRecord> ReadRecoveryRecord(int record_fd, std::string_view record_file_name);

}  // namespace zorva
