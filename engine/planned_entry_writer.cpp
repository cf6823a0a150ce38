#include "engine/planned_entry_writer.h"

#include "base/conversion_error.h"
#include "engine/entry_hash.h"
#include "engine/hash_pipeline.h"
#include "engine/ncz_decompressor.h"
#include "engine/ncz_layout.h"

namespace zorva {

void WritePlannedEntry(const InputHandle& input, const PlannedEntry& entry, std::string_view output_name,
                       OutputWriter& writer, const CancelFlag* cancel_flag) {
  ThrowIfCancelled(cancel_flag);
  // The output name announces the same digits as the stored one: only the extension differs.
  const auto expected_hash = AnnouncedHash(output_name);
  Sha256Context hash;
  if (expected_hash) hash = BeginEntryHash();
  Sha256Context* hashing = hash.IsActive() ? &hash : nullptr;

  try {
    if (!entry.is_ncz) {
      CopyRange(input, entry.input_offset, entry.input_size, writer, hashing, cancel_flag);
    } else {
      // Parsed again rather than kept from planning, so memory holds one layout at a time.
      const NczLayout layout = ParseNcz(input, entry.input_offset, entry.input_size, cancel_flag);
      if (layout.nca_size != entry.output_size) {
        ThrowConversionError("Входной файл изменился во время конвертации.", SourceChanged);
      }
      // The NCA header travels in the clear and is copied as stored.
      CopyRange(input, entry.input_offset, kNcaHeaderSize, writer, hashing, cancel_flag);
      if (RebuildNczEntry(input, layout, writer, hashing, cancel_flag) != layout.nca_size) {
        ThrowConversionError("Повреждённый NCZ: не все секции восстановлены.", Corrupt);
      }
    }
    if (expected_hash) {
      FinishHashing(writer);  // every byte of the entry is in the digest before it is compared
      FinishEntryHash(hash, *expected_hash, std::string(output_name));
    }
  } catch (...) {
    // The hashing thread may still hold this entry's context; it lets go before the context
    // goes, and whichever thread failed first decides what the caller sees.
    if (writer.hashing == nullptr) throw;
    std::rethrow_exception(writer.hashing->Abandon(std::current_exception()));
  }
}

}  // namespace zorva
