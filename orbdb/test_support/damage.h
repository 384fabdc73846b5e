// Damaged copies of database files, for the damaged-file loop and its fixtures.
//
// A Damage is a list of edits of a base file: bit flips, bytes set, a truncation, a zeroed
// 4 KiB page, garbage appended. Its text form (one edit per line) is how a failing input is
// kept as a fixture beside the base it applies to:
//   flip 1234 5        bit 5 of byte 1234
//   set 58 00ff        bytes from 58 on, in hex
//   truncate 4000
//   zero 8192          the 4 KiB page from 8192
//   append 1f2e...     hex
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "orbdb/db/db.h"

namespace orbdb::test_support {

struct Damage {
  struct Edit {
    enum Kind { Flip, Set, Truncate, Zero, Append } kind;
    uint64_t pos = 0;            // Flip, Set, Truncate (the new length), Zero
    uint8_t bit = 0;             // Flip
    std::vector<uint8_t> bytes;  // Set, Append
  };
  std::vector<Edit> edits;
  // What the damage hits, for statistics: "head", "table", "list", "root", "journal", ...
  std::string where;

  std::vector<uint8_t> apply(std::vector<uint8_t> file) const;
  std::string to_text() const;
  static std::optional<Damage> parse(const std::string& text);
  // Damage that no reader may notice: the committed state must load unchanged.
  bool harmless() const;
};

// The base files: a committed database of boxes of many sizes and types, with freed ids,
// and the same database cut in the middle of a flush (past its in-place writes, before its
// commit point), so that the open has an undo to make.
struct DamageBase {
  std::vector<uint8_t> bytes;
  std::vector<BoxId> ids;                      // the boxes the committed state holds
  std::vector<std::vector<uint8_t>> contents;  // their bytes in that state
};
DamageBase committed_base();
DamageBase crashed_base();

// A random damage of `base`, aimed by the draw at the head region, the chunk table, the
// box-record list, the root record, the journal of a cut flush, or anywhere.
Damage random_damage(const std::vector<uint8_t>& base, std::mt19937_64& rng);

// What opening a damaged file gave.
enum class Outcome : uint8_t {
  Refused,  // the open failed with a DBErr
  Same,     // it opened, and every box read back as committed
  Differs,  // it opened and read without error, but some bytes differ: the format has no
            // checksum, so damage inside box data or a valid-looking pointer goes unseen
  ReadErr,  // it opened, and some read failed with a DBErr
};
const char* outcome_name(Outcome o);

// How run_damaged opens a file: the full load, or the storage alone (for files made before
// the database made its own collections at create).
enum class OpenWith : uint8_t { Load, Storage };

// Opens the damaged bytes, reads every box, writes and commits a change, opens the result
// again and reads it all: any DBErr is an answer; nothing may crash, hang or allocate past
// `cap` bytes. With `want_same`, the committed state must come back exactly.
Outcome run_damaged(const DamageBase& base, const std::vector<uint8_t>& bytes, bool want_same,
                    OpenWith open = OpenWith::Load);

}  // namespace orbdb::test_support
