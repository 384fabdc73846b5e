// Per-character fallback. During shaping, a synchronous search tries a short ordered list of
// faces for a cluster the run's face cannot draw: faces found earlier in the same call, faces
// registered for the cluster's script, the fontconfig match for the requested family and for
// the language, and the fallback family lists. What it cannot settle is queued for one worker
// thread that tries every installed face, registers the best, and posts app event 24 so that
// every window shapes its text again; until then the cluster is a placeholder. A cluster that
// wants emoji presentation tries the colour emoji faces before all of these.
#pragma once

#include <hb.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orbgui/text/font_system.h"
#include "orbgui/text/hb_shape.h"

namespace orbgui {

// The weight-and-style bit of a request: weight index + 1, plus 11 for italic.
uint32_t weight_style_bit(const FontProperties& props);

// The call-local state of one resolve-and-shape call: the face that drew each cluster text,
// the faces that worked for each script class, the faces tried for the current run.
class FallbackSearch {
 public:
  FallbackSearch(FontSystem& fs, const FontProperties& props, const ShapeCtx& ctx,
                 FontItemPtr primary, std::span<const uint8_t> levels);
  FallbackSearch(const FallbackSearch&) = delete;
  FallbackSearch& operator=(const FallbackSearch&) = delete;
  ~FallbackSearch();

  // A run found for text[start, end): `face` draws it, or it is a placeholder (face null).
  struct Piece {
    uint32_t end = 0;
    FontItemPtr face;
  };
  // The next run of a stretch the current face could not draw, from `start` (a cluster
  // boundary) to at most `limit`: the first cluster's face, grown cluster by cluster while
  // the face accepts the next one and no other face of this call claims it first.
  Piece next(uint32_t start, uint32_t limit);

  // The families of step 8, in order (sans lists then serif ones, serif first for Serif).
  std::vector<std::string_view> family_list(uint8_t script) const;

 private:
  struct Cluster {
    uint32_t start, end;
  };
  Cluster cluster_at(uint32_t start, uint32_t limit);
  std::string_view text_of(Cluster c) const { return ctx_.text.substr(c.start, c.end - c.start); }
  uint8_t level_at(uint32_t i) const { return i < levels_.size() ? levels_[i] : 0; }
  bool accepts(const FontItemPtr& face, Cluster c);
  // Tries a face once per run.
  bool try_face(const FontItemPtr& face, Cluster c);
  FontItemPtr search(Cluster c, uint8_t script, bool emoji);
  const std::vector<FontItemPtr>& list_faces(uint8_t script);
  FontItemPtr load_query(std::optional<FontFamily> family, uint8_t script);
  void remember(std::string_view text, uint8_t script, const FontItemPtr& face);
  // Adds a face the search found to the font system's registry for the script.
  void register_face(const FontItemPtr& f, uint8_t script);
  void queue(std::string_view text);

  FontSystem& fs_;
  const FontProperties& props_;
  const ShapeCtx& ctx_;
  FontItemPtr primary_;
  std::span<const uint8_t> levels_;
  hb_buffer_t* probe_ = nullptr;
  std::vector<uint32_t> bounds_;  // grapheme boundaries of the run, computed on first need
  std::unordered_map<std::string, FontItemPtr> by_cluster_;
  std::unordered_map<uint8_t, std::vector<FontItemPtr>> by_script_;
  std::unordered_map<uint8_t, std::vector<FontItemPtr>> list_faces_;
  std::vector<const FontItem*> tried_;
};

// The worker thread's body: drains the pending set until it is empty.
void font_fallback_for_char(std::shared_ptr<SharedFontSystem> shared);

}  // namespace orbgui
