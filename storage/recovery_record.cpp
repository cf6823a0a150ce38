/*
 * Converts recovery records to and from their byte form, and builds and recognises the names they
 * refer to. A record is a header with the magic, four 64-bit little-endian identities and two
 * 16-bit lengths, then the path and a tail, with a 32-bit checksum at kRecordChecksumOffset
 * covering every byte with its own field read as zero. Decoding refuses anything out of bounds,
 * with a bad checksum, or whose path's last component is not a temporary directory or removal name
 * sharing its hex with the record file's own name. ReadRecoveryRecord first checks the file's
 * type, owner, link count, permissions and size.
 */
#include "storage/recovery_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/full_io.h"
#include "base/little_endian.h"

namespace zorva {
namespace {

// After the magic come the directory device and inode, then the data device and inode, 8 bytes
// each, then the path length at 40 and the tail length at 42.
constexpr std::size_t kDirectoryDeviceOffset = 8;
constexpr std::size_t kDirectoryInodeOffset = 16;
constexpr std::size_t kDataDeviceOffset = 24;
constexpr std::size_t kDataInodeOffset = 32;
constexpr std::size_t kPathLengthOffset = 40;
constexpr std::size_t kTailLengthOffset = 42;
// A claim tail starts with the claim's device and inode, 8 bytes each, before the claim name.
constexpr std::size_t kClaimIdentitySize = 16;

// Each entry is its index run through eight shift steps, XORing the constant in whenever the bit
// shifted out is set; the table is built at compile time.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

// Reads two bytes low first, so bytes {0x34, 0x12} give 0x1234.
std::size_t LoadLe16(const unsigned char* bytes) noexcept {
  return static_cast<std::size_t>(bytes[0]) | static_cast<std::size_t>(bytes[1]) << 8;
}

// Only the low 16 bits of value are stored.
void StoreLe16(unsigned char* bytes, std::size_t value) noexcept {
  bytes[0] = static_cast<unsigned char>(value);
  bytes[1] = static_cast<unsigned char>(value >> 8);
}

// Upper case is refused, so "AB" fails where "ab" passes, matching what UniqueHexOf writes.
bool IsLowerHexDigit(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// ".zorva-" + hex + suffix
bool IsPrivateName(std::string_view name, std::string_view suffix) noexcept {
  // The exact length check comes first, so the substr calls cover the whole name and a hex part of
  // any other length fails.
  const std::size_t prefix = kTemporaryDirectoryPrefix.size();
  return name.size() == prefix + kUniqueHexLength + suffix.size() &&
         name.substr(0, prefix) == kTemporaryDirectoryPrefix && name.substr(prefix + kUniqueHexLength) == suffix &&
         IsUniqueHex(name.substr(prefix, kUniqueHexLength));
}

std::string PrivateNameFor(std::string_view unique_hex, std::string_view suffix) {
  std::string name(kTemporaryDirectoryPrefix);
  name += unique_hex;
  name += suffix;
  return name;
}

// Without a slash rfind gives npos and npos + 1 wraps to 0, so the whole string comes back; "/a/b"
// gives "b".
std::string_view LastComponent(std::string_view path) noexcept { return path.substr(path.rfind('/') + 1); }

// One component that names a file in the same folder.
bool IsUsableFileName(std::string_view name) noexcept {
  // Refusing "/" and NUL keeps the name to a single component, as a system call would read it.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// Two digits per byte, high nibble first: byte 0x3c gives "3c", so the result has kUniqueHexLength
// characters.
std::string UniqueHexOf(const unsigned char (&bytes)[kUniqueHexLength / 2]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(kUniqueHexLength);
  for (const unsigned char byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

bool IsUniqueHex(std::string_view text) noexcept {
  if (text.size() != kUniqueHexLength) return false;
  for (char c : text) {
    if (!IsLowerHexDigit(c)) return false;
  }
  return true;
}

// Record file names are the hex followed by kRecordNameSuffix with no prefix, unlike the temporary
// directory and removal names.
bool IsRecordFileName(std::string_view name) noexcept {
  return name.size() == kUniqueHexLength + kRecordNameSuffix.size() &&
         name.substr(kUniqueHexLength) == kRecordNameSuffix && IsUniqueHex(name.substr(0, kUniqueHexLength));
}

bool IsTemporaryDirectoryName(std::string_view name) noexcept {
  return IsPrivateName(name, kTemporaryDirectorySuffix);
}

bool IsRemovalName(std::string_view name) noexcept { return IsPrivateName(name, kRemovalNameSuffix); }

std::string TemporaryDirectoryNameFor(std::string_view unique_hex) {
  return PrivateNameFor(unique_hex, kTemporaryDirectorySuffix);
}

std::string RemovalNameFor(std::string_view unique_hex) { return PrivateNameFor(unique_hex, kRemovalNameSuffix); }

std::string RecordFileNameFor(std::string_view unique_hex) {
  std::string name(unique_hex);
  name += kRecordNameSuffix;
  return name;
}

bool NamesRemoval(const RecoveryRecord& record) noexcept { return IsRemovalName(LastComponent(record.path)); }

// directory_device is not looked at; only the directory inode and both data identity fields must
// be zero.
bool IsReservation(const RecoveryRecord& record) noexcept {
  return record.directory_inode == 0 && record.data_device == 0 && record.data_inode == 0;
}

// Table-driven form: start from all ones, fold each byte through the table, and invert the result
// at the end.
std::uint32_t RecordChecksum(const unsigned char* bytes, std::size_t size) noexcept {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    // The checksum field itself counts as zero, so the stored value does not feed back.
    const unsigned char byte =
        (i >= kRecordChecksumOffset && i < kRecordChecksumOffset + 4) ? 0 : bytes[i];
    // The low byte of crc XOR the input byte picks the table entry, and the rest of crc shifts
    // down eight bits.
    crc = kCrcTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
}

std::vector<unsigned char> EncodeRecoveryRecord(const RecoveryRecord& record) {
  // The tail is original_name by default; a non-empty claim_name replaces it entirely, so a record
  // carries one or the other, never both.
  std::vector<unsigned char> tail(record.original_name.begin(), record.original_name.end());
  if (!record.claim_name.empty()) {
    tail.assign(kClaimIdentitySize, 0);
    StoreLe64(tail.data(), record.claim_device);
    StoreLe64(tail.data() + 8, record.claim_inode);
    tail.insert(tail.end(), record.claim_name.begin(), record.claim_name.end());
  }
  // Zero-filled, so any header byte not written below holds zero.
  std::vector<unsigned char> out(kRecordHeaderSize + record.path.size() + tail.size(), 0);
  std::memcpy(out.data(), kRecordMagic.data(), kRecordMagic.size());
  StoreLe64(out.data() + kDirectoryDeviceOffset, record.directory_device);
  StoreLe64(out.data() + kDirectoryInodeOffset, record.directory_inode);
  StoreLe64(out.data() + kDataDeviceOffset, record.data_device);
  StoreLe64(out.data() + kDataInodeOffset, record.data_inode);
  // The two lengths let the decoder split path from tail, and their sum must equal the bytes after
  // the header.
  StoreLe16(out.data() + kPathLengthOffset, record.path.size());
  StoreLe16(out.data() + kTailLengthOffset, tail.size());
  std::memcpy(out.data() + kRecordHeaderSize, record.path.data(), record.path.size());
  std::copy(tail.begin(), tail.end(), out.begin() + static_cast<std::ptrdiff_t>(kRecordHeaderSize + record.path.size()));
  // Written last, over the finished buffer; RecordChecksum reads its own field as zero, so the
  // value stored does not change the sum.
  StoreLe32(out.data() + kRecordChecksumOffset, RecordChecksum(out.data(), out.size()));
  return out;
}

std::optional<RecoveryRecord> DecodeRecoveryRecord(const std::vector<unsigned char>& bytes,
                                                   std::string_view record_file_name) {
  // The size bounds come before any offset is read, since a buffer shorter than the header would
  // put the length fields outside it.
  if (bytes.size() < kRecordHeaderSize || bytes.size() > kRecordMaxSize) return std::nullopt;
  if (std::memcmp(bytes.data(), kRecordMagic.data(), kRecordMagic.size()) != 0) return std::nullopt;
  const std::size_t path_length = LoadLe16(bytes.data() + kPathLengthOffset);
  const std::size_t tail_length = LoadLe16(bytes.data() + kTailLengthOffset);
  // The lengths must account for every byte exactly: a path of 30 and a tail of 0 need exactly 30
  // bytes after the header, no more and no fewer.
  if (path_length + tail_length != bytes.size() - kRecordHeaderSize) return std::nullopt;
  if (LoadLe32(bytes.data() + kRecordChecksumOffset) != RecordChecksum(bytes.data(), bytes.size())) {
    return std::nullopt;
  }
  RecoveryRecord record;
  const char* text = reinterpret_cast<const char*>(bytes.data()) + kRecordHeaderSize;
  record.path.assign(text, path_length);
  const char* tail = text + path_length;
  // Only an absolute path with no NUL is accepted, since a system call would cut the path short at
  // a NUL.
  if (record.path.empty() || record.path.front() != '/' ||
      record.path.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  const std::string_view name = LastComponent(record.path);
  // The hex after the prefix in the path must equal the first kUniqueHexLength characters of the
  // record file's name, so a record only ever names the directory or removal name that shares its
  // hex.
  if (!(IsTemporaryDirectoryName(name) || IsRemovalName(name)) || record_file_name.size() < kUniqueHexLength ||
      name.substr(kTemporaryDirectoryPrefix.size(), kUniqueHexLength) !=
          record_file_name.substr(0, kUniqueHexLength)) {
    return std::nullopt;
  }
  if (tail_length != 0) {
    // The path decides what the tail means: after a removal name it is the original file name, and
    // after a temporary directory name it is the claim identity followed by the claim name.
    std::string& tail_name = IsRemovalName(name) ? record.original_name : record.claim_name;
    if (IsRemovalName(name)) {
      tail_name.assign(tail, tail_length);
    } else {
      // At least one byte of name must follow the 16 identity bytes.
      if (tail_length <= kClaimIdentitySize) return std::nullopt;
      record.claim_device = LoadLe64(reinterpret_cast<const unsigned char*>(tail));
      record.claim_inode = LoadLe64(reinterpret_cast<const unsigned char*>(tail) + 8);
      tail_name.assign(tail + kClaimIdentitySize, tail_length - kClaimIdentitySize);
    }
    // The tail name must be a single component in the same folder and must not itself be one of
    // the private names.
    if (!IsUsableFileName(tail_name) || IsRemovalName(tail_name) || IsTemporaryDirectoryName(tail_name)) {
      return std::nullopt;
    }
  }
  // The identity fields are only filled once every other check has passed.
  record.directory_device = LoadLe64(bytes.data() + kDirectoryDeviceOffset);
  record.directory_inode = LoadLe64(bytes.data() + kDirectoryInodeOffset);
  record.data_device = LoadLe64(bytes.data() + kDataDeviceOffset);
  record.data_inode = LoadLe64(bytes.data() + kDataInodeOffset);
  return record;
}

std::optional<RecoveryRecord> ReadRecoveryRecord(int record_fd, std::string_view record_file_name) {
  struct stat status {};
  // A failed fstat and every refusal below all give nullopt, so the caller cannot tell them apart.
  if (::fstat(record_fd, &status) != 0) return std::nullopt;
  // Only a regular file of the effective user with one link and no group or other permission bits
  // is read.
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || status.st_nlink != 1 ||
      (status.st_mode & 0077) != 0) {
    return std::nullopt;
  }
  // Checked before allocating, because the buffer size is taken from st_size.
  if (status.st_size < static_cast<off_t>(kRecordHeaderSize) ||
      status.st_size > static_cast<off_t>(kRecordMaxSize)) {
    return std::nullopt;
  }
  std::vector<unsigned char> bytes(static_cast<std::size_t>(status.st_size));
  const IoResult read = PreadFull(record_fd, bytes.data(), bytes.size(), 0);
  if (read.error != 0 || read.done != bytes.size()) return std::nullopt;  // an error, or the file shrank under us
  // Decoding repeats the size checks on the bytes actually read.
  return DecodeRecoveryRecord(bytes, record_file_name);
}

}  // namespace zorva
