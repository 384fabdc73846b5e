/*
 * Encodes and decodes a compact self-describing binary format in which a value is one atom, or a
 * container atom followed by its contents. An atom's first byte holds a three-bit kind, a
 * continuation flag and the low four bits of an argument, which gives a width, a length or a count
 * depending on the kind. PotWriter appends atoms behind a fixed header; PotReader walks them with
 * one cursor, pos_, which next_atom moves only past a complete, valid atom. encode and decode use
 * these to turn a Value tree into bytes and back.
 */
#include "orblib/serialize/pot.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "orblib/common/utf8.h"

namespace orblib::pot {

namespace {

using K = PotErr::Kind;

std::unexpected<PotErr> fail(K k, std::string text = {}) {
  return std::unexpected(PotErr::of(k, std::move(text)));
}

// Byte counts that integers may take, indexed by argument; 0 marks a width not in use.
constexpr uint8_t kIntWidth[8] = {1, 2, 3, 4, 0, 6, 0, 8};

// The smallest width argument that holds `bits` significant bytes of magnitude.
uint8_t width_arg(size_t bytes_needed) {
  // Unused widths are 0 and never match, since at least one byte is always asked for. Five bytes
  // therefore go to argument 5 (six bytes) and seven to argument 7 (eight bytes).
  for (uint8_t a = 0; a < 8; ++a) {
    if (kIntWidth[a] >= bytes_needed) return a;
  }
  return 7;
}

size_t unsigned_bytes(uint64_t v) {
  // Rounds the count of significant bits up to bytes: 255 has 8 bits and takes 1 byte, 256 has 9
  // and takes 2. Zero has no significant bits but still needs one byte.
  return v == 0 ? 1 : (64 - static_cast<size_t>(std::countl_zero(v)) + 7) / 8;
}

// Bytes needed for a two's complement value: its magnitude bits plus the sign bit.
size_t signed_bytes(int64_t v) {
  const uint64_t u = static_cast<uint64_t>(v);
  // Inverting a negative value leaves the bits that differ from its sign. -128 becomes 127, 7 bits
  // plus the sign, so 1 byte; 128 needs 8 plus the sign, so 2 bytes.
  const uint64_t m = v < 0 ? ~u : u;
  return (64 - static_cast<size_t>(std::countl_zero(m)) + 1 + 7) / 8;
}

void append_le(std::vector<uint8_t>& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t load_le(std::span<const uint8_t> p) {
  uint64_t v = 0;
  for (size_t i = 0; i < p.size(); ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// A two's complement value of payload.size() bytes, sign-extended.
int64_t load_signed(std::span<const uint8_t> p) {
  uint64_t bits = load_le(p);
  const size_t n = p.size();
  // Fills the bytes above the payload with ones when its top bit is set: the single byte 0xFE
  // becomes -2. Eight bytes are already complete, and shifting by 64 would be undefined. The
  // payload must not be empty; next_atom ensures that by refusing width 0.
  if (n < 8 && ((bits >> (8 * n - 1)) & 1)) bits |= ~uint64_t{0} << (8 * n);
  return static_cast<int64_t>(bits);
}

// Expects 4 or 8 bytes, the two sizes next_atom accepts for a float.
double load_float(std::span<const uint8_t> p) {
  if (p.size() == 4)
    return static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(load_le(p))));
  return std::bit_cast<double>(load_le(p));
}

// Containers reserve no more than this up front: the elements must still be read, so memory
// grows with the input actually consumed, not with a count taken from the data.
constexpr uint64_t kReserveLimit = 1024;

std::string unexpected_text(std::string_view expected, Kind found) {
  return fmt::format("expected {}, found {}", expected, kind_name(found));
}

}  // namespace

// These names appear in UnexpectedKind messages, such as "expected map, found bytes".
std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Special:
      return "special";
    case Kind::Int:
      return "signed integer";
    case Kind::UInt:
      return "unsigned integer";
    case Kind::Float:
      return "float";
    case Kind::Sequence:
      return "sequence";
    case Kind::Map:
      return "map";
    case Kind::Symbol:
      return "symbol";
    case Kind::Bytes:
      return "bytes";
  }
  return "?";
}

std::string PotErr::to_string() const {
  switch (kind) {
    case K::NotAPot:
      return "not a pot: invalid header";
    case K::IncompatibleVersion:
      return "incompatible version";
    case K::Eof:
      return "unexpected end of input";
    case K::TrailingBytes:
      return "extra data at end of input";
    case K::InvalidAtom:
      return fmt::format("invalid atom: {}", text);
    case K::TooLarge:
      return fmt::format("{} exceeds the remaining input", text);
    case K::TooDeep:
      return "values nested too deeply";
    case K::UnexpectedKind:
      return text;
    case K::InvalidUtf8:
      return "invalid utf-8 in text";
    case K::OutOfRange:
      return "integer out of range";
    case K::Message:
      return text;
  }
  return {};
}

// ---- PotWriter ------------------------------------------------------------------------

PotWriter::PotWriter() {
  // The header goes in first, so every atom lands behind the bytes that PotReader::open checks.
  out_.assign(std::begin(kHeader), std::end(kHeader));
}

void PotWriter::atom(Kind kind, uint64_t arg) {
  const auto tag = static_cast<uint8_t>(static_cast<uint8_t>(kind) << 5);
  // Arguments below 16 fit the first byte, so short lengths and all integer widths cost one byte.
  if (arg < 16) {
    out_.push_back(static_cast<uint8_t>(tag | arg));
    return;
  }
  // Bit 4 says that more follows. Argument 5000 leaves 8 in the first byte and 312 for the groups
  // of seven bits, low group first: 0xB8, then 0x02. The reader adds them back as 8 + (56 << 4) +
  // (2 << 11). Since arg is at least 16, the last group is never zero, as next_atom demands.
  out_.push_back(static_cast<uint8_t>(tag | 0x10 | (arg & 0x0F)));
  uint64_t rest = arg >> 4;
  while (rest >= 0x80) {
    out_.push_back(static_cast<uint8_t>(0x80 | (rest & 0x7F)));
    rest >>= 7;
  }
  out_.push_back(static_cast<uint8_t>(rest));
}

void PotWriter::write_none() {
  atom(Kind::Special, 0);
}
void PotWriter::write_unit() {
  atom(Kind::Special, 1);
}
void PotWriter::write_bool(bool v) {
  atom(Kind::Special, v ? 3 : 2);
}

// Stores the value in the narrowest width in use: 200 takes one payload byte, 300 takes two.
void PotWriter::write_uint(uint64_t v) {
  const uint8_t a = width_arg(unsigned_bytes(v));
  atom(Kind::UInt, a);
  append_le(out_, v, kIntWidth[a]);
}

// Always writes the signed kind, even for values that are not negative, so signedness survives a
// round trip.
void PotWriter::write_int(int64_t v) {
  const uint8_t a = width_arg(signed_bytes(v));
  atom(Kind::Int, a);
  append_le(out_, static_cast<uint64_t>(v), kIntWidth[a]);
}

void PotWriter::write_f64(double v) {
  const auto f = static_cast<float>(v);
  // Narrows only when the float converts back to an equal double: 0.5 takes 4 payload bytes, 0.1
  // takes 8. NaN never compares equal and so keeps its full eight bytes.
  if (static_cast<double>(f) == v) {
    write_f32(f);
    return;
  }
  atom(Kind::Float, 7);
  append_le(out_, std::bit_cast<uint64_t>(v), 8);
}

void PotWriter::write_f32(float v) {
  atom(Kind::Float, 3);
  append_le(out_, std::bit_cast<uint32_t>(v), 4);
}

void PotWriter::write_bytes(std::span<const uint8_t> v) {
  atom(Kind::Bytes, v.size());
  out_.insert(out_.end(), v.begin(), v.end());
}

// Text has no kind of its own and is stored as bytes; the UTF-8 check happens in read_str, not
// here.
void PotWriter::write_str(std::string_view v) {
  write_bytes(std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
}

void PotWriter::write_symbol(std::string_view v) {
  // The length is doubled because the low bit of a symbol's argument is reserved: next_atom
  // rejects odd arguments as references. A three-byte name has argument 6.
  atom(Kind::Symbol, static_cast<uint64_t>(v.size()) * 2);
  out_.insert(out_.end(), v.begin(), v.end());
}

// Writes only the count. The caller must follow it with exactly that many values, as the format
// has no end marker.
void PotWriter::begin_sequence(uint64_t count) {
  atom(Kind::Sequence, count);
}
// count is the number of entries; the caller then writes each key followed by its value, 2 * count
// values in all.
void PotWriter::begin_map(uint64_t count) {
  atom(Kind::Map, count);
}

// ---- PotReader ------------------------------------------------------------------------

PotResult<PotReader> PotReader::open(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) {
    // A prefix of the header is a truncated pot; anything else is not one.
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] != kHeader[i]) return fail(K::NotAPot);
    }
    return fail(K::Eof);
  }
  // The first three bytes identify the format and the fourth is the version, so another version is
  // reported only for data that is a pot at all.
  if (std::memcmp(bytes.data(), kHeader, 3) != 0) return fail(K::NotAPot);
  if (bytes[3] != 0) return fail(K::IncompatibleVersion);
  PotReader r(bytes);
  r.pos_ = 4;
  return r;
}

// Reads the top three bits of the next byte without moving pos_. The atom itself may still fail in
// next_atom, because neither its argument nor its payload is checked here.
PotResult<Kind> PotReader::peek_kind() const {
  if (pos_ >= data_.size()) return fail(K::Eof);
  return static_cast<Kind>(data_[pos_] >> 5);
}

PotResult<Atom> PotReader::next_atom() {
  // Works on a copy of the cursor and stores it back on success only, so a failed read leaves the
  // reader at the start of the atom.
  size_t p = pos_;
  if (p >= data_.size()) return fail(K::Eof);
  const uint8_t first = data_[p++];
  Atom a{static_cast<Kind>(first >> 5), static_cast<uint64_t>(first & 0x0F), {}};
  if (first & 0x10) {
    // The rest of the argument: LEB128 groups from bit 4 up. The last group must be non-zero
    // (the writer never pads) and no bit may fall past bit 63.
    unsigned shift = 4;
    for (;;) {
      if (p >= data_.size()) return fail(K::Eof);
      const uint8_t b = data_[p++];
      const uint64_t group = b & 0x7F;
      // The shift runs 4, 11, 18 and so on up to 60, where just four bits of the 64 are left. A
      // larger group or a further byte there would lose bits.
      if (shift > 60 || (shift == 60 && (group > 0x0F || (b & 0x80)))) {
        return fail(K::InvalidAtom, "argument too large");
      }
      a.arg |= group << shift;
      if ((b & 0x80) == 0) {
        // A zero last group would give one argument several encodings. Argument 5 with bit 4 set
        // and a following 0x00 is refused for that reason.
        if (group == 0) return fail(K::InvalidAtom, "overlong argument");
        break;
      }
      shift += 7;
    }
  }
  const size_t remaining = data_.size() - p;
  size_t payload = 0;
  switch (a.kind) {
    case Kind::Special:
      if (a.arg > 3) return fail(K::InvalidAtom, fmt::format("unknown special {}", a.arg));
      break;
    case Kind::Int:
    case Kind::UInt:
      // The range test comes first because it guards the table index; a table entry of 0 is a
      // width not in use.
      if (a.arg >= 8 || kIntWidth[a.arg] == 0) {
        return fail(K::InvalidAtom, fmt::format("integer width argument {}", a.arg));
      }
      payload = kIntWidth[a.arg];
      break;
    case Kind::Float:
      if (a.arg != 3 && a.arg != 7) {
        return fail(K::InvalidAtom, fmt::format("float width argument {}", a.arg));
      }
      // The argument is the width less one: 3 means 4 bytes and 7 means 8.
      payload = a.arg + 1;
      break;
    case Kind::Sequence:
      // Every element takes at least one byte.
      if (a.arg > remaining) return fail(K::TooLarge, "sequence length");
      break;
    case Kind::Map:
      // An entry is a key and a value, at least two bytes. Halving the remainder avoids doubling
      // arg, which could overflow.
      if (a.arg > remaining / 2) return fail(K::TooLarge, "map length");
      break;
    case Kind::Symbol:
      if (a.arg & 1) return fail(K::InvalidAtom, "symbol reference");
      if (a.arg / 2 > remaining) return fail(K::TooLarge, "symbol length");
      payload = a.arg / 2;
      break;
    case Kind::Bytes:
      if (a.arg > remaining) return fail(K::TooLarge, "bytes length");
      payload = a.arg;
      break;
  }
  // Applies to numbers cut short; symbols and bytes that are too long have already failed above
  // with TooLarge.
  if (payload > remaining) return fail(K::Eof);
  // The payload is a view into the input, not a copy, so it and the spans and strings returned by
  // the read methods are valid only while the input is.
  a.payload = data_.subspan(p, payload);
  pos_ = p + payload;
  return a;
}

PotResult<Atom> PotReader::expect(Kind kind) {
  const size_t start = pos_;
  auto a = next_atom();
  if (!a) return a;
  if (a->kind != kind) {
    // Puts the cursor back, so the caller can try the same value as another kind.
    pos_ = start;
    return fail(K::UnexpectedKind, unexpected_text(kind_name(kind), a->kind));
  }
  return a;
}

PotResult<bool> PotReader::read_bool() {
  const size_t start = pos_;
  auto a = next_atom();
  if (!a) return std::unexpected(std::move(a).error());
  // Arguments 0 and 1 are none and unit, which share this kind but are not booleans.
  if (a->kind == Kind::Special && (a->arg == 2 || a->arg == 3)) return a->arg == 3;
  pos_ = start;
  return fail(K::UnexpectedKind, unexpected_text("bool", a->kind));
}

// The flag tells whether the value was stored as signed. If so, the second member holds its two's
// complement bits and must be cast back to int64_t: -2 arrives as {true, 0xFFFFFFFFFFFFFFFE}.
PotResult<std::pair<bool, uint64_t>> PotReader::read_any_integer() {
  const size_t start = pos_;
  auto a = next_atom();
  if (!a) return std::unexpected(std::move(a).error());
  if (a->kind == Kind::UInt) return std::pair{false, load_le(a->payload)};
  if (a->kind == Kind::Int) return std::pair{true, static_cast<uint64_t>(load_signed(a->payload))};
  pos_ = start;
  return fail(K::UnexpectedKind, unexpected_text("integer", a->kind));
}

PotResult<double> PotReader::read_float() {
  auto a = expect(Kind::Float);
  if (!a) return std::unexpected(std::move(a).error());
  return load_float(a->payload);
}

PotResult<std::span<const uint8_t>> PotReader::read_bytes() {
  auto a = expect(Kind::Bytes);
  if (!a) return std::unexpected(std::move(a).error());
  return a->payload;
}

PotResult<std::string_view> PotReader::read_str() {
  const size_t start = pos_;
  auto b = read_bytes();
  if (!b) return std::unexpected(std::move(b).error());
  if (!utf8::validate(*b)) {
    // read_bytes has already moved past the payload, so the cursor is reset and the caller can
    // still read the value as raw bytes.
    pos_ = start;
    return fail(K::InvalidUtf8);
  }
  return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
}

PotResult<std::string_view> PotReader::read_symbol() {
  const size_t start = pos_;
  auto a = expect(Kind::Symbol);
  if (!a) return std::unexpected(std::move(a).error());
  if (!utf8::validate(a->payload)) {
    pos_ = start;
    return fail(K::InvalidUtf8);
  }
  return std::string_view(reinterpret_cast<const char*>(a->payload.data()), a->payload.size());
}

// Only the count is consumed; the elements follow, and the caller must read or skip every one of
// them.
PotResult<uint64_t> PotReader::read_sequence_len() {
  auto a = expect(Kind::Sequence);
  if (!a) return std::unexpected(std::move(a).error());
  return a->arg;
}

// Fast path for sequences of small unsigned integers. It copies up to n values into out, stops at
// the first atom of another form and returns how many it took. pos_ is then at the first atom not
// taken, so the caller can go on with the ordinary reads; out needs room for n bytes.
size_t PotReader::read_short_u8_run(uint8_t* out, size_t n) {
  // 0x40 is kind 2 (unsigned), argument 0 (one payload byte), no continuation.
  constexpr uint8_t kShortU8 = 0x40;
  const uint8_t* d = data_.data();
  size_t p = pos_;
  const size_t size = data_.size();
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight atoms at a time: every even byte the tag, the odd bytes the values.
    constexpr uint64_t kTagMask = 0x00FF00FF00FF00FFull;
    constexpr uint64_t kTags = 0x0040004000400040ull;
    // Both bounds are needed: eight free places in out and sixteen bytes of input for the two
    // loads. p never passes size, so the subtraction cannot wrap.
    while (n - i >= 8 && size - p >= 16) {
      uint64_t lo, hi;
      std::memcpy(&lo, d + p, 8);
      std::memcpy(&hi, d + p + 8, 8);
      // One differing tag ends the fast loop; the loop below still takes the matching atoms ahead
      // of it one by one.
      if ((lo & kTagMask) != kTags || (hi & kTagMask) != kTags) break;
      for (unsigned j = 0; j < 4; ++j) {
        // In a little-endian load the value of atom j sits above its tag, at bit 16 * j + 8: bits
        // 8, 24, 40 and 56.
        out[i + j] = static_cast<uint8_t>(lo >> (16 * j + 8));
        out[i + 4 + j] = static_cast<uint8_t>(hi >> (16 * j + 8));
      }
      i += 8;
      p += 16;
    }
  }
  while (i < n && size - p >= 2 && d[p] == kShortU8) {
    out[i++] = d[p + 1];
    p += 2;
  }
  pos_ = p;
  return i;
}

PotResult<uint64_t> PotReader::read_map_len() {
  auto a = expect(Kind::Map);
  if (!a) return std::unexpected(std::move(a).error());
  return a->arg;
}

// Moves past one value with everything nested in it. For a sequence of two integers, pending goes
// 1, 0, 2, 1, 0. Symbols are not checked for UTF-8 here, and on failure the cursor stays at the
// atom that failed, not at the start of the value.
PotResult<void> PotReader::skip_value() {
  // Counts the atoms still owed instead of recursing, so depth costs nothing.
  uint64_t pending = 1;
  while (pending > 0) {
    auto a = next_atom();
    if (!a) return std::unexpected(std::move(a).error());
    --pending;
    // Counts were bounded by the remaining input, so these sums cannot overflow.
    if (a->kind == Kind::Sequence) pending += a->arg;
    if (a->kind == Kind::Map) pending += 2 * a->arg;
  }
  return {};
}

// Call it after the last value; leftover input is an error.
PotResult<void> PotReader::finish() const {
  if (!at_end()) return fail(K::TrailingBytes);
  return {};
}

// ---- Value --------------------------------------------------------------------------------

Kind Value::kind() const {
  // Indexed by the position of the alternative in v, so it must follow the order of the variant;
  // the first three entries, none, unit and bool, share one kind.
  static constexpr Kind kKinds[] = {Kind::Special,  Kind::Special, Kind::Special, Kind::UInt,
                                    Kind::Int,      Kind::Float,   Kind::Bytes,   Kind::Symbol,
                                    Kind::Sequence, Kind::Map};
  return kKinds[v.index()];
}

std::optional<std::string_view> Value::as_str() const {
  auto* b = std::get_if<std::vector<uint8_t>>(&v);
  // Bytes that are not valid UTF-8 give no text. The view returned points into this Value.
  if (!b || !utf8::validate(*b)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
}

// Accepts a symbol or text as a map key, so find matches a name whichever way it was written.
std::optional<std::string_view> Value::key_name() const {
  if (auto* s = std::get_if<Symbol>(&v)) return std::string_view(s->name);
  return as_str();
}

const Value* Value::find(std::string_view key) const {
  auto* m = std::get_if<Map>(&v);
  if (!m) return nullptr;
  // A linear scan in stored order: of duplicate keys the first wins, and keys that are neither
  // symbols nor text never match.
  for (const auto& [k, val] : *m) {
    if (k.key_name() == key) return &val;
  }
  return nullptr;
}

void write_value(PotWriter& w, const Value& value) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, None>) {
          w.write_none();
        } else if constexpr (std::is_same_v<T, Unit>) {
          w.write_unit();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.write_bool(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.write_uint(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.write_int(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.write_f64(x);
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          w.write_bytes(x);
        } else if constexpr (std::is_same_v<T, Symbol>) {
          w.write_symbol(x.name);
        } else if constexpr (std::is_same_v<T, Sequence>) {
          w.begin_sequence(x.size());
          for (const auto& e : x) write_value(w, e);
        } else {
          w.begin_map(x.size());
          for (const auto& [k, e] : x) {
            write_value(w, k);
            write_value(w, e);
          }
        }
      },
      value.v);
}

// The PotWriter constructor supplies the header, so the result can go straight to decode.
std::vector<uint8_t> encode(const Value& v) {
  PotWriter w;
  write_value(w, v);
  return std::move(w).finish();
}

namespace {

// Builds one value and, for containers, calls itself with depth + 1. An error is passed straight
// up and the partly built container is dropped, but the atoms already read stay consumed.
PotResult<Value> read_value_at(PotReader& r, size_t depth) {
  auto a = r.next_atom();
  if (!a) return std::unexpected(std::move(a).error());
  switch (a->kind) {
    case Kind::Special:
      switch (a->arg) {
        case 0:
          return Value{None{}};
        case 1:
          return Value{Unit{}};
        default:
          // next_atom refuses arguments above 3, so only 2 (false) and 3 (true) get here.
          return Value{a->arg == 3};
      }
    case Kind::UInt:
      return Value{load_le(a->payload)};
    case Kind::Int:
      return Value{load_signed(a->payload)};
    case Kind::Float:
      return Value{load_float(a->payload)};
    case Kind::Bytes:
      return Value{std::vector<uint8_t>(a->payload.begin(), a->payload.end())};
    case Kind::Symbol:
      if (!utf8::validate(a->payload)) return fail(K::InvalidUtf8);
      return Value{Symbol{std::string(a->payload.begin(), a->payload.end())}};
    case Kind::Sequence: {
      // Stops deep nesting before it can exhaust the call stack. The limit counts containers, so a
      // scalar inside the innermost allowed one is still read.
      if (depth >= kMaxDepth) return fail(K::TooDeep);
      Sequence seq;
      seq.reserve(std::min(a->arg, kReserveLimit));
      for (uint64_t i = 0; i < a->arg; ++i) {
        auto e = read_value_at(r, depth + 1);
        if (!e) return e;
        seq.push_back(std::move(*e));
      }
      return Value{std::move(seq)};
    }
    case Kind::Map: {
      if (depth >= kMaxDepth) return fail(K::TooDeep);
      Map map;
      map.reserve(std::min(a->arg, kReserveLimit));
      for (uint64_t i = 0; i < a->arg; ++i) {
        auto k = read_value_at(r, depth + 1);
        if (!k) return k;
        auto e = read_value_at(r, depth + 1);
        if (!e) return e;
        // Entries keep their input order, and duplicate keys are not merged.
        map.push_back(MapEntry{std::move(*k), std::move(*e)});
      }
      return Value{std::move(map)};
    }
  }
  return fail(K::InvalidAtom, "unknown kind");
}

}  // namespace

// Leaves the reader just after the value, so several values can be read in turn.
PotResult<Value> read_value(PotReader& r) {
  return read_value_at(r, 0);
}

// Requires the input to be exactly one header and one value; bytes after the value fail with
// TrailingBytes.
PotResult<Value> decode(std::span<const uint8_t> bytes) {
  auto r = PotReader::open(bytes);
  if (!r) return std::unexpected(std::move(r).error());
  auto v = read_value(*r);
  if (!v) return v;
  if (auto f = r->finish(); !f) return std::unexpected(std::move(f).error());
  return v;
}

}  // namespace orblib::pot
