// The self-describing compact binary encoding of stored records ("Pot"): the header bytes
// 50 6F 74 00 (tag "Pot", version 0), then one atom for the value. An atom's first byte
// holds its kind in bits 7-5 and the low four bits of its argument in bits 3-0; bit 4 says
// that the argument has more bits, which follow shifted right by 4 as LEB128 groups.
//
//   kind 0 special   argument 0 none, 1 unit, 2 false, 3 true
//   kind 1 signed    argument = byte count - 1 (1, 2, 3, 4, 6 or 8 bytes), two's complement LE
//   kind 2 unsigned  as signed, unsigned LE
//   kind 3 float     argument 3 (f32) or 7 (f64), IEEE 754 LE
//   kind 4 sequence  argument = element count, the elements follow
//   kind 5 map       argument = entry count, then a key atom and a value atom per entry
//   kind 6 symbol    argument = length * 2, then the bytes (every map key of our records)
//   kind 7 bytes     argument = length, then the bytes (every text: UTF-8)
//
// The writer always uses the shortest forms; the reader is strict: truncated atoms, overlong
// or oversized arguments, unknown specials, odd symbol arguments, counts that the remaining
// input cannot hold and trailing bytes are errors, and nothing is read past the input.
//
//   PotWriter w;
//   w.begin_map(2);
//   w.write_symbol("path"), w.write_str(path);
//   w.write_symbol("recursive"), w.write_bool(true);
//   std::vector<uint8_t> bytes = std::move(w).finish();
//   Result<pot::Value> v = pot::decode(bytes);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orblib/common/error.h"

namespace orblib::pot {

inline constexpr uint8_t kHeader[4] = {'P', 'o', 't', 0};
// Containers nested deeper than this are refused, so damaged input cannot exhaust the stack.
inline constexpr size_t kMaxDepth = 128;

enum class Kind : uint8_t {
  Special = 0,
  Int = 1,
  UInt = 2,
  Float = 3,
  Sequence = 4,
  Map = 5,
  Symbol = 6,
  Bytes = 7,
};

std::string_view kind_name(Kind k);

struct PotErr {
  enum class Kind : uint8_t {
    NotAPot,  // the header tag is missing
    IncompatibleVersion,
    Eof,            // input ends inside the header or an atom
    TrailingBytes,  // input left after the value
    InvalidAtom,    // overlong or oversized argument, bad width, unknown special
    TooLarge,       // a count or length the remaining input cannot hold
    TooDeep,
    UnexpectedKind,  // `text` names what was expected and what was found
    InvalidUtf8,
    OutOfRange,  // an integer that does not fit the requested type
    Message,     // a record codec's own failure
  };
  Kind kind;
  std::string text;

  static PotErr of(Kind k, std::string text = {}) { return PotErr{k, std::move(text)}; }
  std::string to_string() const;
  friend bool operator==(const PotErr&, const PotErr&) = default;
};

template <class T>
using PotResult = std::expected<T, PotErr>;

// One decoded atom. `payload` is the atom's data for numbers, symbols and bytes.
struct Atom {
  Kind kind;
  uint64_t arg;
  std::span<const uint8_t> payload;
};

// ---- writing ----------------------------------------------------------------------------

class PotWriter {
 public:
  PotWriter();  // starts with the header

  void write_none();
  void write_unit();
  void write_bool(bool v);
  void write_uint(uint64_t v);
  void write_int(int64_t v);
  // An f64 that an f32 holds exactly is written as f32.
  void write_f64(double v);
  void write_f32(float v);
  void write_bytes(std::span<const uint8_t> v);
  void write_str(std::string_view v);  // bytes kind; the caller ensures UTF-8
  void write_symbol(std::string_view v);
  // The caller then writes exactly `count` elements (or key and value pairs).
  void begin_sequence(uint64_t count);
  void begin_map(uint64_t count);

  const std::vector<uint8_t>& bytes() const { return out_; }
  std::vector<uint8_t> finish() && { return std::move(out_); }

 private:
  void atom(Kind kind, uint64_t arg);
  std::vector<uint8_t> out_;
};

// ---- reading ----------------------------------------------------------------------------

class PotReader {
 public:
  // Checks the header; the reader then stands at the value's first atom.
  static PotResult<PotReader> open(std::span<const uint8_t> bytes);

  bool at_end() const { return pos_ == data_.size(); }
  PotResult<Kind> peek_kind() const;
  PotResult<Atom> next_atom();

  PotResult<bool> read_bool();
  // Either integer kind, when the value fits T.
  template <class T>
  PotResult<T> read_integer();
  PotResult<uint64_t> read_uint() { return read_integer<uint64_t>(); }
  PotResult<int64_t> read_int() { return read_integer<int64_t>(); }
  PotResult<double> read_float();
  PotResult<std::span<const uint8_t>> read_bytes();
  // Bytes that must be UTF-8.
  PotResult<std::string_view> read_str();
  PotResult<std::string_view> read_symbol();
  // The element (entry) count of the container that follows.
  PotResult<uint64_t> read_sequence_len();
  PotResult<uint64_t> read_map_len();
  // Reads up to `n` consecutive one-byte unsigned atoms (the shortest form of 0..255) into
  // `out` and returns how many it read; it stops before any other atom, which the caller
  // reads the general way. Byte sequences stored as integer atoms decode at memory speed.
  size_t read_short_u8_run(uint8_t* out, size_t n);
  // Skips one whole value, containers included.
  PotResult<void> skip_value();
  // TrailingBytes unless the input is used up.
  PotResult<void> finish() const;

 private:
  explicit PotReader(std::span<const uint8_t> data) : data_(data) {}
  PotResult<Atom> expect(Kind kind);
  PotResult<std::pair<bool, uint64_t>> read_any_integer();  // (is_signed, raw bits)

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

template <class T>
PotResult<T> PotReader::read_integer() {
  auto r = read_any_integer();
  if (!r) return std::unexpected(std::move(r).error());
  const auto [is_signed, bits] = *r;
  if (is_signed) {
    const auto v = static_cast<int64_t>(bits);
    if (std::in_range<T>(v)) return static_cast<T>(v);
  } else if (std::in_range<T>(bits)) {
    return static_cast<T>(bits);
  }
  return std::unexpected(PotErr::of(PotErr::Kind::OutOfRange));
}

// ---- values -----------------------------------------------------------------------------

struct Value;
struct None {
  friend bool operator==(None, None) = default;
};
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};
struct Symbol {
  std::string name;
  friend bool operator==(const Symbol&, const Symbol&) = default;
};
struct MapEntry;
using Sequence = std::vector<Value>;
using Map = std::vector<MapEntry>;

// A decoded value tree. Integers keep their kind; floats are held as f64.
struct Value {
  std::variant<None, Unit, bool, uint64_t, int64_t, double, std::vector<uint8_t>, Symbol, Sequence,
               Map>
      v;

  Kind kind() const;
  // The integer, of either kind, when it fits T.
  template <class T>
  std::optional<T> as_integer() const {
    if (auto* u = std::get_if<uint64_t>(&v); u && std::in_range<T>(*u)) return static_cast<T>(*u);
    if (auto* i = std::get_if<int64_t>(&v); i && std::in_range<T>(*i)) return static_cast<T>(*i);
    return std::nullopt;
  }
  // Bytes that are valid UTF-8.
  std::optional<std::string_view> as_str() const;
  // The value of the first entry whose key is the symbol or text `key`, for a map.
  const Value* find(std::string_view key) const;
  // For a map key: the symbol's name or the text.
  std::optional<std::string_view> key_name() const;

  friend bool operator==(const Value& a, const Value& b);
};

struct MapEntry {
  Value key;
  Value value;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

inline bool operator==(const Value& a, const Value& b) {
  return a.v == b.v;
}

void write_value(PotWriter& w, const Value& v);
std::vector<uint8_t> encode(const Value& v);
// Reads one value at the reader's position.
PotResult<Value> read_value(PotReader& r);
// The whole input must be one value after the header.
PotResult<Value> decode(std::span<const uint8_t> bytes);

}  // namespace orblib::pot
