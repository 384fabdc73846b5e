// Reading of the three property-list forms into the module's tree. libplist reads the XML and
// binary forms; both get checks of ours first, since libplist trusts what it is given: the
// binary form's offset table and object references (a reference out of range or a cycle sends
// it out of bounds or into endless recursion, a shared object is copied once per reference),
// and the XML form's nesting.
#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "native/host_text.h"
#include "native/plist_text.h"
#include "native/plist_value.h"

namespace orbhost {

// Removes duplicate keys so that the last entry of each key wins and the survivors keep their
// order: a=1, b=2, a=3 becomes b=2, a=3. Both the libplist path and the text parser call it once a
// dictionary is complete.
void dict_finish(PlistDict& dict) {
  if (dict.size() < 2) return;
  std::unordered_set<std::string_view> seen;
  seen.reserve(dict.size());
  std::vector<bool> keep(dict.size());
  bool any_dropped = false;
  // Walking from the end makes the first successful insert of a key its last occurrence. The set
  // holds views into the dictionary's own strings, so all lookups must be finished before the
  // entries are moved below.
  for (size_t i = dict.size(); i-- > 0;) {
    keep[i] = seen.insert(dict[i].first).second;
    any_dropped = any_dropped || !keep[i];
  }
  if (!any_dropped) return;
  PlistDict out;
  out.reserve(seen.size());
  for (size_t i = 0; i < dict.size(); ++i) {
    if (keep[i]) out.push_back(std::move(dict[i]));
  }
  dict = std::move(out);
}

// Linear search that returns the first match, or null. The pointer refers into the dictionary and
// is valid only while that is neither changed nor destroyed.
const PlistValue* dict_find(const PlistDict& dict, std::string_view key) {
  for (const auto& [k, v] : dict) {
    if (k == key) return &v;
  }
  return nullptr;
}

namespace {

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr size_t kBinaryTrailerSize = 32;

// Big-endian: the bytes 01 02 give 258. n must be at most 8, or the leading bytes are shifted out.
uint64_t read_be(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// The structure of a binary property list, checked before libplist reads it.
class BinaryCheck {
 public:
  explicit BinaryCheck(std::span<const uint8_t> b) : b_(b) {}

  // Returns an error text, or nullopt when the structure holds. The order matters: sizes first,
  // then the table's place, then each offset, and only then the walk over the objects, which
  // indexes with these numbers unchecked.
  std::optional<std::string> run() {
    if (b_.size() < kBinaryMagic.size() + kBinaryTrailerSize)
      return "binary property list cut short";
    const uint8_t* t = b_.data() + b_.size() - kBinaryTrailerSize;
    offset_size_ = t[6];
    ref_size_ = t[7];
    count_ = read_be(t + 8, 8);
    const uint64_t top = read_be(t + 16, 8);
    table_ = read_be(t + 24, 8);
    // The offset table has to end where the trailer begins, so this is the upper limit for its
    // position.
    const uint64_t table_room = b_.size() - kBinaryTrailerSize;
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) {
      return "binary property list with invalid integer sizes";
    }
    // table_ is compared with table_room before the subtraction, which could otherwise wrap.
    // Dividing avoids the overflow that count_ * offset_size_ could have. With 100 bytes,
    // table_room is 68; a table at 60 with one-byte offsets has room for 8 objects.
    if (count_ == 0 || top >= count_ || table_ < kBinaryMagic.size() || table_ > table_room ||
        count_ > (table_room - table_) / offset_size_) {
      return "binary property list with an invalid offset table";
    }
    // count_ is now bounded by the size of the input, so a forged count cannot demand a huge
    // allocation here.
    offsets_.resize(count_);
    for (uint64_t i = 0; i < count_; ++i) {
      offsets_[i] = read_be(b_.data() + table_ + i * offset_size_, offset_size_);
      // Objects lie between the magic and the table, so the marker byte at each accepted offset
      // can be read without another test.
      if (offsets_[i] < kBinaryMagic.size() || offsets_[i] >= table_) {
        return "binary property list with an object offset out of range";
      }
    }
    state_.assign(count_, 0);
    nodes_.assign(count_, 0);
    height_.assign(count_, 0);
    // Only objects reachable from the top one are walked; others have just their offsets checked.
    if (auto e = visit(top, 0)) return e;
    if (nodes_[top] > kPlistMaxNodes) return "binary property list with too many objects";
    return std::nullopt;
  }

 private:
  // A count stored in the marker's low nibble, or in the integer object after it.
  bool count(uint64_t& pos, uint8_t low, uint64_t& out) {
    // Example: marker 5F followed by 11 01 00. The low nibble F sends us to the integer object, 11
    // announces 2 bytes, and they give 256. pos is left at the first byte of the contents.
    if (low != 0x0F) {
      out = low;
      return true;
    }
    if (pos >= table_) return false;
    const uint8_t m = b_[pos++];
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return false;
    const uint64_t n = uint64_t{1} << (m & 0x0F);
    // pos is at most table_ here because of the test before the increment, so the subtraction
    // cannot wrap.
    if (n > table_ - pos) return false;
    out = read_be(b_.data() + pos, n);
    pos += n;
    return true;
  }

  // Tells whether n bytes from pos end before the offset table. It is written without pos + n,
  // which could overflow for a forged n.
  bool fits(uint64_t pos, uint64_t n) const { return pos <= table_ && n <= table_ - pos; }

  // A dictionary key must be a string without a NUL character: libplist hands keys out as C
  // strings and asserts (ends the process) when the length disagrees.
  std::optional<std::string> check_key(uint64_t obj) {
    uint64_t pos = offsets_[obj];
    const uint8_t marker = b_[pos++];
    const uint8_t kind = marker >> 4;
    uint64_t n = 0;
    if (kind != 0x5 && kind != 0x6) return "binary property list with a key that is not a string";
    const uint64_t unit = kind == 0x6 ? 2 : 1;
    // n is compared with table_ before it is multiplied by the unit, which keeps n * unit from
    // overflowing.
    if (!count(pos, marker & 0x0F, n) || n > table_ || !fits(pos, n * unit)) {
      return "binary property list with an invalid object";
    }
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t* c = b_.data() + pos + i * unit;
      // In the two-byte form a character is NUL only if both bytes are zero; 00 41 is the letter A
      // and passes.
      if (c[0] == 0 && (unit == 1 || c[1] == 0)) {
        return "binary property list with a NUL character in a key";
      }
    }
    return std::nullopt;
  }

  // Depth-first walk that records results per object. An object that is already done returns at
  // once, so a shared one costs a single walk however often it is referenced; meeting one still on
  // the current path means a cycle.
  std::optional<std::string> visit(uint64_t obj, int depth) {
    if (state_[obj] == 2) return std::nullopt;
    if (state_[obj] == 1) return "binary property list with a cyclic object reference";
    // Bounds the recursion of this walk itself, before the object's contents are looked at.
    if (depth > kPlistMaxDepth) return "nesting deeper than 256";
    state_[obj] = 1;
    uint64_t pos = offsets_[obj];
    const uint8_t marker = b_[pos++];
    const uint8_t kind = marker >> 4, low = marker & 0x0F;
    static const std::string kBad = "binary property list with an invalid object";
    uint64_t n = 0;
    // nodes is the size of the subtree with shared objects counted once per reference; height is
    // its number of levels, 1 for a leaf.
    uint64_t nodes = 1;
    uint32_t height = 1;
    switch (kind) {
      case 0x0:
        if (marker != 0x00 && marker != 0x08 && marker != 0x09 && marker != 0x0F) return kBad;
        break;
      case 0x1:
        if (low > 4 || !fits(pos, uint64_t{1} << low)) return kBad;
        break;
      case 0x2:
        if ((low != 2 && low != 3) || !fits(pos, uint64_t{1} << low)) return kBad;
        break;
      case 0x3:
        if (marker != 0x33 || !fits(pos, 8)) return kBad;
        break;
      case 0x4:
      case 0x5:
        if (!count(pos, low, n) || !fits(pos, n)) return kBad;
        break;
      case 0x6:
        if (!count(pos, low, n) || n > table_ || !fits(pos, n * 2)) return kBad;
        break;
      case 0x8:
        // The low nibble holds the byte count minus one, so it needs no separate size check.
        if (!fits(pos, uint64_t{low} + 1)) return kBad;
        break;
      case 0xA:
      case 0xC:
      case 0xD: {
        if (!count(pos, low, n)) return kBad;
        const uint64_t refs = kind == 0xD ? 2 : 1;
        // The division bounds n first, so that n * refs * ref_size_ in the second test cannot
        // overflow.
        if (n > table_ / ref_size_ / refs || !fits(pos, n * refs * ref_size_)) return kBad;
        for (uint64_t i = 0; i < n * refs; ++i) {
          const uint64_t child = read_be(b_.data() + pos + i * ref_size_, ref_size_);
          if (child >= count_) return "binary property list with an object reference out of range";
          // A dictionary stores its n key references first and its n value references after them:
          // with n = 2, references 0 and 1 are keys, 2 and 3 values.
          if (kind == 0xD && i < n) {
            if (auto e = check_key(child)) return e;
          }
          if (auto e = visit(child, depth + 1)) return e;
          // Clamped just above the limit, so the sum cannot overflow and still reads as too many.
          // It matters for nested sharing: 30 arrays that each hold the next one twice, down to
          // one leaf, are 31 objects but 2^31 - 1 nodes once copied out.
          nodes = std::min(nodes + nodes_[child], kPlistMaxNodes + 1);
          height = std::max(height, height_[child] + 1);
        }
        // The depth test above misses a shared object first met near the top and referenced again
        // further down, since the second visit returns early. The height sees the longest path
        // whatever the order of visits.
        if (height > uint32_t(kPlistMaxDepth) + 1) return "nesting deeper than 256";
        break;
      }
      default:
        return kBad;
    }
    nodes_[obj] = nodes;
    height_[obj] = height;
    // Set last, after the children are done and both results are stored, because state 2 tells
    // other parents that nodes_ and height_ can be read.
    state_[obj] = 2;
    return std::nullopt;
  }

  std::span<const uint8_t> b_;
  uint8_t offset_size_ = 0, ref_size_ = 0;
  uint64_t count_ = 0, table_ = 0;
  std::vector<uint64_t> offsets_;
  std::vector<uint8_t> state_;  // 0 unseen, 1 on the current path, 2 done
  // Indexed by object number like offsets_ and state_; valid for an object once its state is 2.
  std::vector<uint64_t> nodes_;
  std::vector<uint32_t> height_;
};

// The XML form's element nesting and element count, read without parsing: comments,
// processing instructions and CDATA sections are skipped.
std::optional<std::string> check_xml(std::string_view s) {
  int depth = 0;
  uint64_t elements = 0;
  size_t i = 0;
  // An unterminated construct moves i to the end and so ends the scan without an error; judging
  // the syntax is left to libplist.
  auto skip_to = [&](std::string_view end) {
    const size_t e = s.find(end, i);
    i = e == std::string_view::npos ? s.size() : e + end.size();
  };
  while ((i = s.find('<', i)) != std::string_view::npos) {
    const std::string_view rest = s.substr(i);
    if (rest.starts_with("<!--")) {
      skip_to("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      skip_to("]]>");
    } else if (rest.starts_with("<?")) {
      skip_to("?>");
    } else if (rest.starts_with("<!")) {
      skip_to(">");
    } else if (rest.starts_with("</")) {
      --depth;
      skip_to(">");
    } else {
      const size_t e = s.find('>', i);
      if (e == std::string_view::npos) break;
      // The factor 2 allows for keys, which are elements but not values. A root dictionary with N
      // - 1 entries is N values and has 1 plist, 1 dict and 2(N - 1) entry elements, exactly 2N.
      if (++elements > 2 * kPlistMaxNodes) return "property list with too many values";
      // plist, then the containers, then the leaf element of a value.
      if (s[e - 1] != '/' && ++depth > kPlistMaxDepth + 2) return "nesting deeper than 256";
      i = e + 1;
    }
  }
  return std::nullopt;
}

// libplist 2.2 hands an integer out as its 64 bits; whether those above INT64_MAX mean a large
// unsigned value or a negative one is known only to its writer, which prints the sign.
bool libplist_int_is_negative(plist_t node) {
  // The node is copied because the array takes ownership of what is appended; freeing the array
  // then frees the copy and leaves the caller's node alone.
  const std::unique_ptr<void, decltype(&plist_free)> arr(plist_new_array(), &plist_free);
  plist_array_append_item(arr.get(), plist_copy(node));
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(arr.get(), &xml, &len);
  if (xml == nullptr) return false;
  // For 64 set bits the writer prints either -1 or 18446744073709551615, and the minus sign right
  // after the tag decides.
  const bool negative = std::string_view(xml, len).find("<integer>-") != std::string_view::npos;
  plist_to_xml_free(xml);
  return negative;
}

std::string libplist_text(const char* p, size_t n) {
  std::string_view s(p, n);
  if (utf8_valid(s)) return std::string(s);
  std::string out;  // 8-bit text that is not UTF-8: taken as Latin-1
  // The whole text is reread byte by byte, so E9 becomes U+00E9. The cast keeps bytes from 0x80 up
  // from turning negative where char is signed.
  for (const char c : s) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

// Copies a libplist tree into PlistValue. nodes runs over the whole conversion, so each document
// needs a fresh instance.
struct FromLibplist {
  uint64_t nodes = 0;

  std::expected<PlistValue, std::string> convert(plist_t node, int depth) {
    if (++nodes > kPlistMaxNodes) return std::unexpected("property list with too many values");
    switch (plist_get_node_type(node)) {
      case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return PlistValue{b != 0};
      }
      case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        // The cheap comparison comes first, so the costly XML round trip runs only for values
        // above INT64_MAX. A PlistValue from here thus holds uint64_t only for numbers that
        // int64_t cannot represent.
        if (v <= uint64_t(INT64_MAX) || libplist_int_is_negative(node)) {
          return PlistValue{static_cast<int64_t>(v)};
        }
        return PlistValue{v};
      }
      case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return PlistValue{d};
      }
      case PLIST_STRING: {
        uint64_t len = 0;
        const char* p = plist_get_string_ptr(node, &len);
        return PlistValue{p ? libplist_text(p, len) : std::string()};
      }
      case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // Seconds and microseconds are joined into one number: 10 and 500000 give 10.5.
        return PlistValue{PlistDate{double(sec) + double(usec) / 1e6}};
      }
      case PLIST_DATA: {
        uint64_t len = 0;
        const auto* p = reinterpret_cast<const uint8_t*>(plist_get_data_ptr(node, &len));
        return PlistValue{PlistData{p ? std::vector<uint8_t>(p, p + len) : std::vector<uint8_t>()}};
      }
      case PLIST_UID: {
        uint64_t v = 0;
        plist_get_uid_val(node, &v);
        return PlistValue{PlistUid{v}};
      }
      case PLIST_ARRAY: {
        // Applies to containers only: a plain value may still sit at depth kPlistMaxDepth.
        if (depth >= kPlistMaxDepth) return std::unexpected("nesting deeper than 256");
        PlistArray arr;
        const uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i) {
          auto v = convert(plist_array_get_item(node, i), depth + 1);
          if (!v) return v;
          arr.push_back(std::move(*v));
        }
        return PlistValue{std::move(arr)};
      }
      case PLIST_DICT: {
        if (depth >= kPlistMaxDepth) return std::unexpected("nesting deeper than 256");
        PlistDict dict;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        // The iterator is plain malloc memory of libplist's; the owner frees it on the early
        // return of a failed conversion too.
        const std::unique_ptr<void, decltype(&std::free)> iter(it, &std::free);
        for (;;) {
          char* key = nullptr;
          plist_t val = nullptr;
          plist_dict_next_item(node, it, &key, &val);
          // Each step hands out a new copy of the key, which is freed at the end of the round. A
          // null value marks the end of the dictionary.
          const std::unique_ptr<char, decltype(&std::free)> owned_key(key, &std::free);
          if (val == nullptr) break;
          auto v = convert(val, depth + 1);
          if (!v) return v;
          dict.emplace_back(key ? libplist_text(key, std::strlen(key)) : std::string(),
                            std::move(*v));
        }
        dict_finish(dict);
        return PlistValue{std::move(dict)};
      }
      default:
        return std::unexpected("property list with a value of unknown type");
    }
  }
};

// The casts to uint32_t lose nothing because parse_plist has already limited the size. Success is
// judged by whether a root came back.
std::expected<PlistValue, std::string> read_with_libplist(std::span<const uint8_t> b, bool binary) {
  plist_t root = nullptr;
  const auto* p = reinterpret_cast<const char*>(b.data());
  if (binary) {
    plist_from_bin(p, uint32_t(b.size()), &root);
  } else {
    plist_from_xml(p, uint32_t(b.size()), &root);
  }
  if (root == nullptr) {
    return std::unexpected(binary ? "not a valid binary property list"
                                  : "not a valid XML property list");
  }
  // convert copies everything it keeps, so the libplist tree can be freed when this function
  // returns.
  const std::unique_ptr<void, decltype(&plist_free)> owned(root, &plist_free);
  return FromLibplist{}.convert(root, 0);
}

// A leading '<' alone does not decide for XML, because data in the text form starts with it too:
// <0fbd77> has to reach the text parser.
bool looks_like_xml(std::string_view s) {
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  s.remove_prefix(first);
  return s.starts_with("<?xml") || s.starts_with("<!DOCTYPE") || s.starts_with("<plist") ||
         s.starts_with("<!--");
}

}  // namespace

// Picks the reader by the first bytes, after the size limit that holds for all three forms. The
// structure checks must run before read_with_libplist, which does none of its own.
std::expected<PlistValue, std::string> parse_plist(std::span<const uint8_t> bytes) {
  if (bytes.size() > kPlistMaxBytes) return std::unexpected("data larger than 8 MiB");
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (s.starts_with("bplist")) {
    if (!s.starts_with(kBinaryMagic))
      return std::unexpected("unsupported binary property list version");
    if (auto e = BinaryCheck(bytes).run()) return std::unexpected(*e);
    return read_with_libplist(bytes, true);
  }
  if (looks_like_xml(s)) {
    // Not XML at all, and libplist would cut its texts at the NUL, then read past them.
    if (s.find('\0') != std::string_view::npos) {
      return std::unexpected("NUL byte in an XML property list");
    }
    if (auto e = check_xml(s)) return std::unexpected(*e);
    return read_with_libplist(bytes, false);
  }
  // Whatever is neither binary nor XML is taken as text, so unrecognisable input gets its error
  // message from the text parser.
  return parse_text_plist(bytes);
}

}  // namespace orbhost
