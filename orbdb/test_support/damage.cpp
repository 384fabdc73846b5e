#include "orbdb/test_support/damage.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"
#include "orbdb/test_support/raw_file.h"
#include "orblib/common/fatal.h"

namespace orbdb::test_support {

namespace {

using Bytes = std::shared_ptr<std::vector<uint8_t>>;

std::string hex(const std::vector<uint8_t>& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::optional<std::vector<uint8_t>> unhex(const std::string& s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    const auto v = std::stoul(s.substr(i, 2), nullptr, 16);
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// The committed change the crashed base cuts.
std::vector<TxOp> change(const std::vector<BoxId>& ids) {
  return {write_op(ids[6], 10, pattern(7, 2000)), len_op(ids[7], 7000), remove_op(ids[2]),
          create_op(pattern(8, 700))};
}

}  // namespace

std::vector<uint8_t> Damage::apply(std::vector<uint8_t> file) const {
  for (const Edit& e : edits) {
    switch (e.kind) {
      case Edit::Flip:
        if (e.pos < file.size()) file[e.pos] ^= static_cast<uint8_t>(1u << (e.bit & 7));
        break;
      case Edit::Set:
        for (size_t i = 0; i < e.bytes.size() && e.pos + i < file.size(); ++i) {
          file[e.pos + i] = e.bytes[i];
        }
        break;
      case Edit::Truncate:
        if (e.pos < file.size()) file.resize(e.pos);
        break;
      case Edit::Zero:
        for (uint64_t i = e.pos; i < e.pos + 4096 && i < file.size(); ++i) file[i] = 0;
        break;
      case Edit::Append:
        file.insert(file.end(), e.bytes.begin(), e.bytes.end());
        break;
    }
  }
  return file;
}

std::string Damage::to_text() const {
  std::ostringstream out;
  out << "# " << where << "\n";
  for (const Edit& e : edits) {
    switch (e.kind) {
      case Edit::Flip:
        out << "flip " << e.pos << " " << int{e.bit} << "\n";
        break;
      case Edit::Set:
        out << "set " << e.pos << " " << hex(e.bytes) << "\n";
        break;
      case Edit::Truncate:
        out << "truncate " << e.pos << "\n";
        break;
      case Edit::Zero:
        out << "zero " << e.pos << "\n";
        break;
      case Edit::Append:
        out << "append " << hex(e.bytes) << "\n";
        break;
    }
  }
  return out.str();
}

std::optional<Damage> Damage::parse(const std::string& text) {
  Damage d;
  std::istringstream in(text);
  std::string line;
  try {
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      if (line[0] == '#') {
        d.where = line.size() > 2 ? line.substr(2) : "";
        continue;
      }
      std::istringstream l(line);
      std::string word, arg;
      l >> word;
      Edit e{Edit::Flip, 0, 0, {}};
      if (word == "flip") {
        int bit = 0;
        l >> e.pos >> bit;
        e.bit = static_cast<uint8_t>(bit);
      } else if (word == "set") {
        e.kind = Edit::Set;
        l >> e.pos >> arg;
        auto b = unhex(arg);
        if (!b) return std::nullopt;
        e.bytes = *b;
      } else if (word == "truncate") {
        e.kind = Edit::Truncate;
        l >> e.pos;
      } else if (word == "zero") {
        e.kind = Edit::Zero;
        l >> e.pos;
      } else if (word == "append") {
        e.kind = Edit::Append;
        l >> arg;
        auto b = unhex(arg);
        if (!b) return std::nullopt;
        e.bytes = *b;
      } else {
        return std::nullopt;
      }
      if (l.fail()) return std::nullopt;
      d.edits.push_back(std::move(e));
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return d;
}

bool Damage::harmless() const {
  return std::all_of(edits.begin(), edits.end(),
                     [](const Edit& e) { return e.kind == Edit::Append; });
}

DamageBase committed_base() {
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  DBRef db = create_on(std::make_unique<MemStorage>(bytes)).value();
  const std::vector<size_t> sizes{0, 1, 63, 64, 100, 511, 512, 3000, 4096, 9000, 20000, 30};
  std::vector<TxOp> ops;
  for (size_t i = 0; i < sizes.size(); ++i) {
    ops.push_back(create_op(pattern(static_cast<uint8_t>(i * 37 + 1), sizes[i])));
  }
  std::vector<BoxId> ids = run_tx(db, ops, TxEnd::ApplyAndSyncCommit).value();
  // Freed ids on the free stack, a direct-access box, a typed box, and a second flush.
  if (!run_tx(db,
              {remove_op(ids[3]), remove_op(ids[9]), type_op(ids[4], DBBoxDataType::DirectAccess),
               type_op(ids[7], DBBoxDataType::Binary), write_op(ids[10], 19000, pattern(3, 1000))},
              TxEnd::ApplyAndSyncCommit)) {
    ORB_FATAL("cannot build the damage base");
  }
  DamageBase base;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i == 3 || i == 9) continue;
    base.ids.push_back(ids[i]);
    base.contents.push_back(read_box(db, ids[i]).value());
  }
  wait_contexts_done(db);
  db.reset();
  base.bytes = *bytes;
  return base;
}

DamageBase crashed_base() {
  DamageBase base = committed_base();
  std::vector<BoxId> all = base.ids;
  std::optional<std::vector<uint8_t>> cut;
  for (uint64_t k = 0; k < 1000; ++k) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(base.bytes);
    auto plan = std::make_shared<FaultPlan>();
    {
      auto db = load_on(std::make_unique<FaultUnit>(std::make_unique<MemStorage>(bytes), plan));
      if (!db) ORB_FATAL("cannot open the damage base");
      plan->crash_at = plan->ops + k;
      (void)run_tx(*db, change(all), TxEnd::ApplyAndSyncCommit);
      wait_contexts_done(*db);
    }
    if (!plan->crashed) break;
    const RawFile f{*bytes};
    if (f.u64(f.cache_ptrs() + 1) != 0 && f.u32(f.bak_ptrs() + 1) != 0 &&
        f.u64(f.backup_pos_at()) != 0) {
      cut = *bytes;
    }
  }
  if (!cut) ORB_FATAL("no cut of the damage base names all three backups");
  base.bytes = *cut;
  return base;
}

Damage random_damage(const std::vector<uint8_t>& base, std::mt19937_64& rng) {
  auto pick = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  const RawFile f{base};
  Damage d;
  const uint64_t len = base.size();
  auto flips_in = [&](uint64_t from, uint64_t to, int most) {
    if (to <= from) to = from + 1;
    const int n = 1 + static_cast<int>(pick(static_cast<uint64_t>(most)));
    for (int i = 0; i < n; ++i) {
      d.edits.push_back(
          {Damage::Edit::Flip, from + pick(to - from), static_cast<uint8_t>(pick(8)), {}});
    }
  };
  // A field set to a value a reader must not trust.
  auto set_field = [&](uint64_t pos) {
    static constexpr uint64_t kValues[] = {0,     1,          0x7F,       0xFFFFFFFF, 0x80000000,
                                           ~0ull, 1ull << 62, 1ull << 32, 64,         4096};
    uint64_t v = pick(3) == 0 ? rng() : kValues[pick(std::size(kValues))];
    std::vector<uint8_t> b(pick(2) == 0 ? 4 : 8);
    for (auto& c : b) {
      c = static_cast<uint8_t>(v);
      v >>= 8;
    }
    d.edits.push_back({Damage::Edit::Set, pos, 0, b});
  };
  try {
    switch (pick(11)) {
      case 0:
        d.where = "head";
        flips_in(0, 105, 3);
        break;
      case 1:
        d.where = "meta";
        set_field(16 + pick(85));
        break;
      case 2:
        d.where = "table";
        flips_in(f.table_start(), f.table_start() + f.table_bytes(), 4);
        break;
      case 3:
        d.where = "table field";
        set_field(f.table_start() + 13 * pick(f.entries()) + (pick(2) == 0 ? 1 : 5));
        break;
      case 4: {
        d.where = "list";
        const uint64_t off = pick(16 + 18 * 14);
        if (pick(2) == 0) {
          d.edits.push_back({Damage::Edit::Flip,
                             f.box_pos(f.list_first(), off),
                             static_cast<uint8_t>(pick(8)),
                             {}});
        } else {
          set_field(f.box_pos(f.list_first(), off & ~uint64_t{1}));
        }
        break;
      }
      case 5:
        d.where = "root";
        flips_in(f.box_pos(f.u32(10), 0), f.box_pos(f.u32(10), 0) + 13, 2);
        break;
      case 6: {
        const uint64_t journal = f.u64(f.backup_pos_at());
        if (journal != 0) {
          d.where = "journal";
          if (pick(2) == 0) {
            set_field(journal + (pick(2) == 0 ? 0 : 4));
          } else {
            flips_in(journal, std::min(len, journal + 256), 4);
          }
        } else {
          d.where = "anywhere";
          flips_in(0, len, 8);
        }
        break;
      }
      case 7:
        d.where = "anywhere";
        flips_in(0, len, 8);
        break;
      case 8:
        d.where = "truncate";
        d.edits.push_back({Damage::Edit::Truncate, pick(len), 0, {}});
        break;
      case 9:
        d.where = "zero page";
        d.edits.push_back({Damage::Edit::Zero, pick(len / 4096 + 1) * 4096, 0, {}});
        break;
      default: {
        d.where = "append";
        std::vector<uint8_t> g(1 + pick(16384));
        for (auto& c : g) c = static_cast<uint8_t>(rng());
        d.edits.push_back({Damage::Edit::Append, 0, 0, g});
        break;
      }
    }
  } catch (const std::out_of_range&) {
    d.where = "anywhere";
    flips_in(0, len, 8);
  }
  return d;
}

const char* outcome_name(Outcome o) {
  switch (o) {
    case Outcome::Refused:
      return "refused";
    case Outcome::Same:
      return "same";
    case Outcome::Differs:
      return "differs";
    case Outcome::ReadErr:
      return "read error";
  }
  return "?";
}

namespace {

// Every box of the base and a few ids past them: their bytes or a DBErr; true when every
// box of the base came back as committed.
bool read_all(const DBRef& db, const DamageBase& base, bool& any_err) {
  bool same = true;
  BoxId top = 1;
  for (size_t i = 0; i < base.ids.size(); ++i) {
    top = std::max(top, base.ids[i]);
    auto got = read_box(db, base.ids[i]);
    if (!got) {
      any_err = true;
      same = false;
    } else if (*got != base.contents[i]) {
      same = false;
    }
  }
  // The schema's boxes and ids past the last: found or not, never more than the file.
  for (BoxId id = 0; id <= top + 3; ++id) (void)read_box(db, id);
  return same;
}

}  // namespace

Outcome run_damaged(const DamageBase& base, const std::vector<uint8_t>& input, bool want_same,
                    OpenWith open) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(input);
  auto open_on = [&] {
    auto unit = std::make_unique<MemStorage>(bytes);
    return open == OpenWith::Load ? load_on(std::move(unit)) : open_storage_on(std::move(unit));
  };
  auto db = open_on();
  if (!db) {
    if (want_same) ORB_FATAL("a harmless damage was refused: {}", db.error());
    return Outcome::Refused;
  }
  bool any_err = false;
  const bool same = read_all(*db, base, any_err);
  if (want_same && !same) ORB_FATAL("a harmless damage changed the committed state");
  // A change on top, then the file opened once more: still only answers, no crash.
  (void)run_tx(*db, {create_op(pattern(9, 300)), write_op(base.ids[1], 0, {1})},
               TxEnd::ApplyAndSyncCommit);
  wait_contexts_done(*db);
  db = {};
  if (auto again = open_on()) {
    bool err2 = false;
    (void)read_all(*again, base, err2);
    wait_contexts_done(*again);
  }
  if (any_err) return Outcome::ReadErr;
  return same ? Outcome::Same : Outcome::Differs;
}

}  // namespace orbdb::test_support
