// The facts of one face that the face table keeps, read with harfbuzz from the font file's
// bytes: family names (name IDs 16, else 1), the PostScript name (ID 6), and weight, style and
// width from the OS/2 and post tables, which are parsed here with every offset checked.
#pragma once

#include <hb.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orbgui {

struct FaceFacts {
  std::vector<std::string> families;  // never empty
  std::string postscript_name;        // never empty
  uint16_t weight = 400;
  uint8_t style = 0;
  uint8_t stretch = 5;
};

// Weight, style and width from the raw OS/2 and post tables (either may be absent: empty).
struct StyleFacts {
  uint16_t weight = 400;
  uint8_t style = 0;
  uint8_t stretch = 5;
  friend bool operator==(const StyleFacts&, const StyleFacts&) = default;
};
StyleFacts parse_style_tables(std::span<const uint8_t> os2,
                              std::optional<std::span<const uint8_t>> post);

// Whether harfbuzz sees usable tables for the face: 'head' and 'maxp' of their minimal size
// and at least one glyph. The reason when not.
std::optional<std::string> face_unusable_reason(hb_face_t* face);

// The facts, or the reason the face is rejected.
std::expected<FaceFacts, std::string> read_face_facts(hb_face_t* face);

// Name `id` in harfbuzz's default language, invalid UTF-8 replaced; empty when absent.
std::string face_name(hb_face_t* face, unsigned id);

// An hb blob over borrowed bytes (read-only, nothing freed with it).
hb_blob_t* borrowed_blob(std::span<const uint8_t> bytes);

}  // namespace orbgui
