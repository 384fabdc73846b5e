// Animation timing and ticks: starting and reversing a controller registers its node for
// `on_tick`; the standard transition lasts 250 ms (shorter: 2/3 of it) and collapses to 0
// when animations are off or the window renders slower than 1.2 display intervals. A widget
// whose animation only moves or recolours vertices it drew rewrites them in place.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "orbgui/ui/ui_context/layer_cache.h"
#include "orbgui/ui/ui_context/ui_context_data.h"
#include "orbgui/ui/ui_node/ui_node.h"

namespace orbgui {

inline constexpr uint64_t kAnimDurationUs = 250'000;

// Plays forward or in reverse from the current value (from the start when stopped).
void play_forward(AnimationController& c, uint64_t now_us, UiNode& node);
void play_reverse(AnimationController& c, uint64_t now_us, UiNode& node);
// Marks the controller running (adding the node's tick interest) from `now_us`.
void begin(AnimationController& c, uint64_t now_us, UiNode& node);

uint64_t anim_duration(const UiContextMeta& meta);
std::optional<uint64_t> anim_duration_for(const UiContextMeta& meta, bool shorter);

// Whether the node was registered within the last `n` render generations of its layer.
bool rendered_within(UiNode& node, uint16_t n, const UiContextMeta& meta);
std::optional<Rect> last_visible_rect(UiNode& node, const UiContextMeta& meta);

// Asks for the removal of the page layer owning `node`.
void request_layer_removal(UiNode& node);

// A layer widget's transition: its props, the controller driving them and the source rect
// of a scale transition.
struct LayerAnimation {
  LayerProps props;
  AnimationController controller;
  std::optional<Rect> source_rect;
  SnapshotTransition kind = SnapshotTransition::Fade;

  // Stores a new transition for `node` (replacing this one) and asks for an update.
  void start(LayerProps p, UiNode& node, AnimationController c, std::optional<Rect> source,
             SnapshotTransition k);
};

// Shows or hides a top-layer or dialog widget: with a transition when the context allows
// one and the widget does, else at once (a hide asks for the layer's removal).
void animate_layer_visibility(UiNode& node, LayerAnimation* anim, bool hide,
                              const UiContextMeta& meta, uint64_t now_us,
                              void (*remove)(UiNode&) = &request_layer_removal);

// A draw's vertices kept for rewriting on ticks.
enum class VertexRewrite : uint8_t { Skipped, TickRequested, Written };
// The coloured quad form: up to four positions, one colour.
VertexRewrite rewrite_colored_quad(UiNode& node, const RenderRecord& rec,
                                   std::span<const Offset> pos, uint32_t color, UiContext& ctx);
VertexRewrite rewrite_colored_strip(UiNode& node, const RenderRecord& rec,
                                    std::span<const UiVertex> vertices, UiContext& ctx);
VertexRewrite rewrite_textured_strip(UiNode& node, const RenderRecord& rec,
                                     std::span<const UiTexVertex> vertices, UiContext& ctx);

}  // namespace orbgui
