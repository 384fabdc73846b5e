/*
 * Turns the language files into one binary resource in three stages. Each file is parsed into an
 * ordered map from key to template pieces, each map is checked against the reference language, and
 * only then is anything written. The content is a pool with the text of all pieces end to end,
 * followed by one entry per language with its tag, its offset in the pool and three lists: piece
 * lengths, keys and piece counts. pack compresses that content and puts its uncompressed size in
 * front.
 */
#include "tools/i18n-pack/i18n_pack.h"

#include <lz4.h>

#include <map>
#include <nlohmann/json.hpp>

#include "orblib/common/utf8.h"

namespace i18n_pack {

namespace {

using Templates = std::map<uint32_t, std::optional<std::vector<std::string>>>;

orblib::Result<Templates> parse_lang(const LangSource& src, KeyRange keys) {
  if (!orblib::utf8::is_valid(src.json)) return orblib::make_error("{}: not UTF-8", src.tag);
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(src.json);
  } catch (const nlohmann::json::exception& e) {
    return orblib::make_error("{}: {}", src.tag, e.what());
  }
  if (!j.is_object()) return orblib::make_error("{}: not a JSON object", src.tag);
  Templates out;
  for (auto& [name, value] : j.items()) {
    uint64_t key = 0;
    // Leading zeros are refused so that a number has one spelling: "0" and "7" pass, "07" does
    // not. Ten digits are enough for any 32-bit key and cannot overflow the 64-bit sum; a longer
    // name may wrap it but is already marked bad.
    bool digits = !name.empty() && name.size() <= 10 && (name.size() == 1 || name[0] != '0');
    for (char c : name) {
      if (c < '0' || c > '9') digits = false;
      key = key * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!digits || key < keys.lo || key > keys.hi) {
      return orblib::make_error("{}: key \"{}\" outside {}-{}", src.tag, name, keys.lo, keys.hi);
    }
    if (value.is_null()) {
      // Null stays in the map as a key without pieces. It differs from an empty string, which
      // split_template turns into one empty piece.
      out[static_cast<uint32_t>(key)] = std::nullopt;
    } else if (value.is_string()) {
      out[static_cast<uint32_t>(key)] = split_template(value.get<std::string>());
    } else {
      return orblib::make_error("{}: key {} is neither a string nor null", src.tag, name);
    }
  }
  return out;
}

void put_u32(std::vector<uint8_t>& b, uint32_t v) {
  // Lowest byte first, whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_list(std::vector<uint8_t>& b, const std::vector<uint32_t>& v) {
  put_u64(b, v.size());
  for (uint32_t x : v) put_u32(b, x);
}

}  // namespace

// Always gives one piece more than there are placeholders, with empty pieces at the edges: "{}b{}"
// becomes "", "b", "".
std::vector<std::string> split_template(std::string_view text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t at = text.find("{}", start);
    if (at == std::string_view::npos) break;
    pieces.emplace_back(text.substr(start, at - start));
    start = at + 2;
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}

orblib::Result<std::vector<uint8_t>> pack_content(const std::vector<LangSource>& langs,
                                                  KeyRange keys) {
  std::vector<Templates> parsed;
  const Templates* reference = nullptr;
  for (const LangSource& l : langs) {
    auto t = parse_lang(l, keys);
    if (!t) return std::unexpected(t.error());
    parsed.push_back(std::move(*t));
  }
  // Done after the parsing loop because the pointer goes into parsed, whose elements move while it
  // grows.
  for (size_t i = 0; i < langs.size(); ++i) {
    if (langs[i].tag == kReferenceTag) reference = &parsed[i];
  }
  if (reference == nullptr) return orblib::make_error("no {} language file", kReferenceTag);
  auto pieces_of = [](const std::optional<std::vector<std::string>>& t) {
    return t ? t->size() : 0;
  };
  for (size_t i = 0; i < langs.size(); ++i) {
    // Only keys that this language has are checked; it may leave out keys of the reference.
    for (const auto& [key, tpl] : parsed[i]) {
      auto ref = reference->find(key);
      if (ref == reference->end()) {
        return orblib::make_error("{}: key {} is not in {}", langs[i].tag, key, kReferenceTag);
      }
      // Null counts as 0 pieces and any text as at least 1, so null is accepted only where the
      // reference is null too.
      if (pieces_of(ref->second) != pieces_of(tpl)) {
        return orblib::make_error("{}: key {} has {} placeholders, {} has {}", langs[i].tag, key,
                                  pieces_of(tpl) == 0 ? 0 : pieces_of(tpl) - 1, kReferenceTag,
                                  pieces_of(ref->second) == 0 ? 0 : pieces_of(ref->second) - 1);
      }
    }
  }
  std::string pool;
  std::vector<uint8_t> entries;
  for (size_t i = 0; i < langs.size(); ++i) {
    if (pool.size() > UINT32_MAX) return orblib::make_error("pool too large");
    // Where this language's pieces begin. The pool has no separators, so a reader steps through it
    // by the lengths: if the first language holds "ab" and "c", the second starts at 3.
    const uint32_t offset = static_cast<uint32_t>(pool.size());
    std::vector<uint32_t> lens, ks, counts;
    for (const auto& [key, tpl] : parsed[i]) {
      ks.push_back(key);
      // The counts say how many lengths belong to each key, in the same ascending key order. A
      // null template adds a 0 here and nothing to lens.
      counts.push_back(static_cast<uint32_t>(pieces_of(tpl)));
      if (!tpl) continue;
      for (const std::string& p : *tpl) {
        lens.push_back(static_cast<uint32_t>(p.size()));
        pool += p;
      }
    }
    put_u64(entries, langs[i].tag.size());
    entries.insert(entries.end(), langs[i].tag.begin(), langs[i].tag.end());
    put_u32(entries, offset);
    put_list(entries, lens);
    put_list(entries, ks);
    put_list(entries, counts);
  }
  std::vector<uint8_t> out;
  put_u64(out, pool.size());
  out.insert(out.end(), pool.begin(), pool.end());
  put_u64(out, langs.size());
  out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

orblib::Result<std::vector<uint8_t>> pack(const std::vector<LangSource>& langs, KeyRange keys) {
  auto content = pack_content(langs, keys);
  if (!content) return content;
  // LZ4 takes its sizes as int, so the limit has to be checked before the cast below.
  if (content->size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    return orblib::make_error("content too large");
  }
  const int src = static_cast<int>(content->size());
  // Sized for the worst case, in which the data does not shrink, plus 4 bytes for the size; cut to
  // the real length after compression.
  std::vector<uint8_t> out(4 + static_cast<size_t>(LZ4_compressBound(src)));
  for (size_t i = 0; i < 4; ++i)
    out[i] = static_cast<uint8_t>(static_cast<uint32_t>(src) >> (8 * i));
  const int n =
      LZ4_compress_default(reinterpret_cast<const char*>(content->data()),
                           reinterpret_cast<char*>(out.data() + 4), src, LZ4_compressBound(src));
  if (n <= 0) return orblib::make_error("LZ4 compression failed");
  out.resize(4 + static_cast<size_t>(n));
  return out;
}

}  // namespace i18n_pack
