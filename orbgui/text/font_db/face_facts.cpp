#include "orbgui/text/font_db/face_facts.h"

#include <hb-ot.h>

#include "orblib/common/utf8.h"

namespace orbgui {

namespace {

uint16_t be16(std::span<const uint8_t> t, size_t at) {
  return static_cast<uint16_t>((t[at] << 8) | t[at + 1]);
}

// The least size of an OS/2 table of each version, below which it cannot be read.
size_t os2_min_len(uint16_t version) {
  switch (version) {
    case 0:
      return 78;
    case 1:
      return 86;
    case 2:
    case 3:
    case 4:
      return 96;
    default:
      return 100;
  }
}

struct Blob {
  hb_blob_t* b;
  ~Blob() { hb_blob_destroy(b); }
  std::span<const uint8_t> bytes() const {
    unsigned len = 0;
    const char* d = hb_blob_get_data(b, &len);
    return {reinterpret_cast<const uint8_t*>(d), len};
  }
};

std::string name_text(hb_face_t* face, hb_ot_name_id_t id, hb_language_t lang) {
  unsigned len = hb_ot_name_get_utf8(face, id, lang, nullptr, nullptr);
  if (len == 0) return {};
  std::string s(len + 1, '\0');
  unsigned size = len + 1;
  hb_ot_name_get_utf8(face, id, lang, &size, s.data());
  s.resize(size);
  return orblib::utf8::to_valid_lossy(s);
}

bool has_table(hb_face_t* face, hb_tag_t tag) {
  hb_tag_t tags[64];
  for (unsigned start = 0;;) {
    unsigned n = 64;
    const unsigned total = hb_face_get_table_tags(face, start, &n, tags);
    for (unsigned i = 0; i < n; ++i) {
      if (tags[i] == tag) return true;
    }
    start += n;
    if (n == 0 || start >= total) return false;
  }
}

}  // namespace

hb_blob_t* borrowed_blob(std::span<const uint8_t> bytes) {
  return hb_blob_create(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<unsigned>(bytes.size()), HB_MEMORY_MODE_READONLY, nullptr,
                        nullptr);
}

StyleFacts parse_style_tables(std::span<const uint8_t> os2,
                              std::optional<std::span<const uint8_t>> post) {
  StyleFacts f;
  if (os2.size() >= 2 && os2.size() >= os2_min_len(be16(os2, 0))) {
    const uint16_t version = be16(os2, 0);
    f.weight = be16(os2, 4);
    const uint16_t width = be16(os2, 6);
    f.stretch = width >= 1 && width <= 9 ? static_cast<uint8_t>(width) : 5;
    const uint16_t selection = be16(os2, 62);
    if (selection & 1) {
      f.style = 1;
    } else if (version >= 4 && (selection & (1 << 9))) {
      f.style = 2;
    }
  }
  if (f.style == 0 && post) {
    const auto& p = *post;
    if (p.size() < 8 || p[4] != 0 || p[5] != 0 || p[6] != 0 || p[7] != 0) f.style = 1;
  }
  return f;
}

std::optional<std::string> face_unusable_reason(hb_face_t* face) {
  Blob head{hb_face_reference_table(face, HB_TAG('h', 'e', 'a', 'd'))};
  if (head.bytes().size() < 54) return "no readable head table";
  Blob maxp{hb_face_reference_table(face, HB_TAG('m', 'a', 'x', 'p'))};
  if (maxp.bytes().size() < 6) return "no readable maxp table";
  if (hb_face_get_glyph_count(face) == 0) return "no glyphs";
  return std::nullopt;
}

std::string face_name(hb_face_t* face, unsigned id) {
  return name_text(face, id, HB_LANGUAGE_INVALID);
}

std::expected<FaceFacts, std::string> read_face_facts(hb_face_t* face) {
  if (auto why = face_unusable_reason(face)) return std::unexpected(*why);
  FaceFacts facts;
  unsigned count = 0;
  const hb_ot_name_entry_t* entries = hb_ot_name_list_names(face, &count);
  const hb_language_t en = hb_language_from_string("en", -1);
  for (hb_ot_name_id_t id : {HB_OT_NAME_ID_TYPOGRAPHIC_FAMILY, HB_OT_NAME_ID_FONT_FAMILY}) {
    size_t en_at = SIZE_MAX;
    for (unsigned i = 0; i < count; ++i) {
      if (entries[i].name_id != id) continue;
      std::string text = name_text(face, id, entries[i].language);
      if (text.empty()) continue;
      if (en_at == SIZE_MAX && entries[i].language == en) en_at = facts.families.size();
      facts.families.push_back(std::move(text));
    }
    if (!facts.families.empty()) {
      // The English (United States) name stands first; harfbuzz gives en-US as "en".
      if (en_at != SIZE_MAX && en_at != 0) std::swap(facts.families[0], facts.families[en_at]);
      break;
    }
  }
  if (facts.families.empty()) return std::unexpected("no family name");
  facts.postscript_name = face_name(face, HB_OT_NAME_ID_POSTSCRIPT_NAME);
  if (facts.postscript_name.empty()) return std::unexpected("no PostScript name");

  Blob os2{hb_face_reference_table(face, HB_TAG('O', 'S', '/', '2'))};
  Blob post{hb_face_reference_table(face, HB_TAG('p', 'o', 's', 't'))};
  std::optional<std::span<const uint8_t>> post_bytes;
  if (has_table(face, HB_TAG('p', 'o', 's', 't'))) post_bytes = post.bytes();
  const StyleFacts s = parse_style_tables(os2.bytes(), post_bytes);
  facts.weight = s.weight;
  facts.style = s.style;
  facts.stretch = s.stretch;
  return facts;
}

}  // namespace orbgui
