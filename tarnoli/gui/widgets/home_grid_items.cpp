/*
 * Builds the small widgets of the home grid out of boxes, flex rows and text; each builder hands
 * back an owned widget box. Where a choice has to be made, a function that touches no widget makes
 * it first: highlight_pieces cuts byte runs, folder_tile_cells fills a tile's four cells and
 * task_row_buttons lists the buttons. The matching builder then turns the answer into widgets. The
 * state shared between calls is the installed image function behind a mutex, and an icon built
 * before it is set is an empty box.
 */
#include "tarnoli/gui/widgets/home_grid_items.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "orbgui/app/event_loop.h"
#include "orbgui/ui/icon/icon_widget.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_text/text_styles.h"
#include "orbgui/ui/ui_widgets/containers.h"
#include "orbgui/ui/ui_widgets/flex_container.h"
#include "orbgui/ui/ui_widgets/layout_boxes.h"
#include "orbgui/ui/ui_widgets/scroll_box.h"
#include "orbgui/ui/ui_widgets/styled_box.h"
#include "orblib/macros/logger.h"
#include "tarnoli/gui/icons.h"
#include "tarnoli/gui/widgets/module_main_panel_list.h"

namespace tarnoli::gui::widgets {

using orbgui::FlexColumn;
using orbgui::FlexRow;
using orbgui::make_widget;
using orbgui::SizedBoxRaw;
using orbgui::SizedBoxRawProps;
using orbgui::UiStr;
using orbgui::UiWidgetBox;

namespace {

// Children are packed from the start at their own size. Shrinking is off so that fixed cells keep
// their edge in a narrow parent; callers change single flex fields afterwards.
orbgui::FlexContainerRawProps<orbgui::ChildList> home_items_flex(float gap) {
  orbgui::FlexContainerRawProps<orbgui::ChildList> p;
  p.flex = {orbgui::FlexMainSize::Min, orbgui::FlexMainAlign::Start, orbgui::FlexCrossAlign::Start};
  p.ch_margin = gap;
  p.ch_no_shrink = true;
  return p;
}

// Without a child this is a spacer that still takes w x h in the layout.
UiWidgetBox home_items_box(float w, float h, UiWidgetBox child = {}) {
  return make_widget<SizedBoxRaw>(SizedBoxRawProps{{w, h}, std::move(child)});
}

UiWidgetBox home_items_icon(std::string_view svg, float size, std::optional<orbgui::Color> tint) {
  orbgui::IconProps p;
  p.icon = orbgui::IconBytes::of_static(svg);
  p.size = size;
  if (tint) p.color = orbgui::UiColor::val(*tint);
  return make_widget<orbgui::Icon>(std::move(p));
}

struct AppIconImageSlot {
  std::mutex lock;
  AppIconImageFn fn;
};
AppIconImageSlot& app_icon_image_slot() {
  // Created on first use, which the language makes thread-safe, and not deleted, so the slot stays
  // valid for code that still runs while statics are destroyed.
  static auto* slot = new AppIconImageSlot;
  return *slot;
}

// An empty name is blank too, as all_of is true for an empty range. Just these six ASCII
// characters count; a no-break space is text.
bool home_items_is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

}  // namespace

// ---- Text styles ---------------------------------------------------------------------

std::unique_ptr<orbgui::UiTextStyle> title_text_style() {
  return std::make_unique<orbgui::TextStyleSCWA>(std::nullopt, 13.0f, orbgui::FontWeight::Bold,
                                                 std::nullopt);
}
std::unique_ptr<orbgui::UiTextStyle> small_text_style() {
  return std::make_unique<orbgui::TextStyleSCWA>(std::nullopt, 11.0f, orbgui::FontWeight::Normal,
                                                 std::nullopt);
}
std::unique_ptr<orbgui::UiTextStyle> tiny_text_style() {
  return std::make_unique<orbgui::TextStyleSCWA>(std::nullopt, 10.0f, orbgui::FontWeight::Normal,
                                                 std::nullopt);
}

// ---- Icons ---------------------------------------------------------------------------

void set_app_icon_image_fn(AppIconImageFn fn) {
  AppIconImageSlot& s = app_icon_image_slot();
  std::lock_guard g(s.lock);
  s.fn = std::move(fn);
}

UiWidgetBox build_app_icon(const AppIconBytes& icon, bool badge) {
  return build_app_icon_at(icon, badge, kAppIconEdge);
}

UiWidgetBox build_app_icon_at(const AppIconBytes& icon, bool badge, float edge) {
  static constexpr std::string_view kLogTarget = "tarnoli::gui::widgets::home_grid_items";
  std::optional<UiWidgetBox> image;
  if (icon) {
    // Copied under the lock but called after its release, so a slow decode holds up no other
    // caller and the function may itself reach set_app_icon_image_fn without a deadlock.
    AppIconImageFn fn;
    {
      AppIconImageSlot& s = app_icon_image_slot();
      std::lock_guard g(s.lock);
      fn = s.fn;
    }
    if (fn) image = fn(icon, edge);
    // Reached when the function returns none and also when none is installed; null icon bytes log
    // nothing.
    if (!image) ORB_DEBUG("app icon of {} bytes does not decode; shown empty", icon->size());
  }
  UiWidgetBox base = home_items_box(edge, edge, image ? std::move(*image) : UiWidgetBox());
  if (!badge) return base;
  auto corner = home_items_flex(0);
  // Max makes the column as tall as the box, which gives End room to push the bolt to the bottom;
  // at Min the column would be no taller than the bolt.
  corner.flex = {orbgui::FlexMainSize::Max, orbgui::FlexMainAlign::End,
                 orbgui::FlexCrossAlign::End};
  // The badge keeps its share of the icon: 16 at an edge of 56, and 16 * 26.5 / 56 = about 7.6 in
  // a folder tile.
  corner.children.items.push_back(
      home_items_icon(icons::kLightningBolt, kBadgeEdge * edge / kAppIconEdge, kBadgeTint));
  UiWidgetBox over = home_items_box(edge, edge, FlexColumn::new_boxed(std::move(corner)));
  return make_widget<orbgui::LayOver>(orbgui::LayOverProps{std::move(base), std::move(over)});
}

UiWidgetBox build_window_icon(float size) {
  return home_items_icon(icons::kWindow, size, kWindowIconTint);
}

// ---- Grid and labels -----------------------------------------------------------------

UiWidgetBox icon_grid_build(std::vector<UiWidgetBox> items) {
  auto p = home_items_flex(kGridGap);
  for (UiWidgetBox& item : items) {
    // The row does not wrap: three items take 3 * 96 + 2 * 8 = 304 in width.
    p.children.items.push_back(home_items_box(kGridCell, kGridCell, std::move(item)));
  }
  UiWidgetBox row = FlexRow::new_boxed(std::move(p));
  row.ui_node()->mark(true);
  return row;
}

UiWidgetBox build_scroll_label(UiStr text, std::unique_ptr<orbgui::UiTextStyle> style) {
  orbgui::TextRawProps t;
  t.text = std::move(text);
  t.style = std::move(style);
  t.max_line = 1;
  orbgui::HScrollBoxProps s;
  s.child = make_widget<orbgui::TextRaw>(std::move(t));
  s.hide_scroll_bar = true;
  return make_widget<orbgui::HScrollBox>(std::move(s));
}

UiWidgetBox build_title_label(UiStr text) {
  return build_scroll_label(std::move(text), small_text_style());
}

// Take "aéb", where é fills bytes 1 and 2: the range 2..3 starts inside é and the range 1..2 ends
// inside it, so both become 1..3. Pieces that overlap or coincide are not merged.
std::vector<orbgui::TextParaStylerColorsMarkerRaw::MarkPiece> highlight_pieces(
    std::string_view text, std::span<const HighlightRange> ranges) {
  const auto n = static_cast<uint32_t>(std::min<size_t>(text.size(), UINT32_MAX));
  // UTF-8 continuation bytes have the form 10xxxxxx. Testing i < n first keeps the end offset from
  // being read and stops the loop that moves e.
  auto continuation = [&](uint32_t i) {
    return i < n && (static_cast<uint8_t>(text[i]) & 0xC0) == 0x80;
  };
  std::vector<orbgui::TextParaStylerColorsMarkerRaw::MarkPiece> out;
  for (const HighlightRange& r : ranges) {
    // Has to come before the ends are moved: an empty 2..2 inside é would otherwise widen to 1..3
    // and highlight the whole character.
    if (r.start >= r.end) continue;
    uint32_t s = std::min(r.start, n);
    uint32_t e = std::min(r.end, n);
    while (s > 0 && continuation(s)) --s;
    while (continuation(e)) ++e;
    // Catches ranges beyond the text: 9..12 on 4 bytes is clamped to 4..4.
    if (s >= e) continue;
    out.push_back({s, e, 0});
  }
  // Ranges may arrive in any order. Pieces with the same start come out in no fixed order, as the
  // start alone is compared.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  return out;
}

UiWidgetBox build_highlighted_text(std::string text, std::span<const HighlightRange> ranges,
                                   std::unique_ptr<orbgui::UiTextStyle> style, bool selectable) {
  orbgui::TextRawProps p;
  if (style) p.style = std::move(style);
  p.selectable = selectable;
  // Must run before text is moved from below, since the offsets are worked out on its bytes.
  auto pieces = highlight_pieces(text, ranges);
  if (pieces.empty()) {
    p.text = UiStr::string(std::move(text));
  } else {
    orbgui::TextWgText1ColorMarker m;
    m.bolder = true;
    m.color = orbgui::UiColor::primary();
    m.text = UiStr::string(std::move(text));
    m.pieces = std::move(pieces);
    p.text = std::move(m);
  }
  return make_widget<orbgui::TextRaw>(std::move(p));
}

// ---- Folders -------------------------------------------------------------------------

UiStr folder_display_name(const std::string& name) {
  if (home_items_is_blank(name)) return UiStr::lc({kKeyUnnamedGroup, {}});
  return UiStr::string(name);
}

UiStr folder_title_text(const std::string& name, bool editing) {
  if (!editing) return folder_display_name(name);
  // A blank name has a key of its own, since "Edit group: {}" would show nothing after the colon.
  if (home_items_is_blank(name)) return UiStr::lc({kKeyEditUnnamedGroup, {}});
  return UiStr::lc({kKeyEditGroup, {orbgui::LcArg::string(name)}});
}

UiWidgetBox build_folder_title(const std::string& name, bool editing) {
  orbgui::TextRawProps t;
  t.text = folder_title_text(name, editing);
  t.style = title_text_style();
  orbgui::StyledBoxRawProps b;
  b.padding = {kFolderTitlePadding, 0, kFolderTitlePadding, 0};
  b.child = make_widget<orbgui::TextRaw>(std::move(t));
  return make_widget<orbgui::StyledBoxRaw>(std::move(b));
}

// Two members give Icon 0, Icon 1, Empty, Empty. Four give Icons 0 to 2 and More with 1, so a
// fourth member is counted, not drawn; seven give More with 4.
std::array<FolderTileCell, 4> folder_tile_cells(size_t members) {
  std::array<FolderTileCell, 4> cells{};
  const size_t shown = members > 3 ? 3 : members;
  for (size_t i = 0; i < shown; ++i) cells[i] = {FolderTileCell::Kind::Icon, i, 0};
  if (members > 3) cells[3] = {FolderTileCell::Kind::More, 0, members - 3};
  return cells;
}

UiWidgetBox build_folder_tile(UiStr display_name, std::span<const FolderMember> members) {
  std::vector<UiWidgetBox> cells;
  // Each kind pushes exactly one widget, so cells ends up with four. The row loop below indexes 0
  // to 3 unchecked and would run past the end if a new kind pushed nothing.
  for (const FolderTileCell& c : folder_tile_cells(members.size())) {
    switch (c.kind) {
      case FolderTileCell::Kind::Icon: {
        const FolderMember& m = members[c.member];
        cells.push_back(home_items_box(kFolderCell, kFolderCell,
                                       build_app_icon_at(m.icon, m.badge, kFolderCell)));
        break;
      }
      case FolderTileCell::Kind::More: {
        orbgui::TextRawProps t;
        t.text = UiStr::string(fmt::format("+{}", c.more));
        t.style = small_text_style();
        t.max_line = 1;
        cells.push_back(SizedBoxRaw::with_child({kFolderCell, kFolderCell},
                                                make_widget<orbgui::TextRaw>(std::move(t)), true));
        break;
      }
      case FolderTileCell::Kind::Empty:
        cells.push_back(home_items_box(kFolderCell, kFolderCell));
        break;
    }
  }
  auto grid = home_items_flex(kFolderCellGap);
  // Row r takes cells 2r and 2r + 1. The grid is 2 * 26.5 + 3 = 56 on each side, the same as a
  // single app icon.
  for (size_t r = 0; r < 2; ++r) {
    auto row = home_items_flex(kFolderCellGap);
    row.children.items.push_back(std::move(cells[2 * r]));
    row.children.items.push_back(std::move(cells[2 * r + 1]));
    grid.children.items.push_back(FlexRow::new_boxed(std::move(row)));
  }
  auto tile = home_items_flex(0);
  tile.flex.cross_align = orbgui::FlexCrossAlign::Center;
  tile.children.items.push_back(FlexColumn::new_boxed(std::move(grid)));
  // Besides the gap of 4 above the name, this makes the tile at least 80 wide; at that width the
  // centred grid has 12 free on either side.
  tile.children.items.push_back(home_items_box(80, 4));
  tile.children.items.push_back(build_title_label(std::move(display_name)));
  return FlexColumn::new_boxed(std::move(tile));
}

// ---- Task row buttons ----------------------------------------------------------------

std::vector<TaskRowButton> task_row_buttons(TaskRowFlags f) {
  // The order of the pushes is the order on screen. A live task at its limit gets Stop, Log,
  // Settings, Delete; with no_log as well, Settings and Delete remain.
  std::vector<TaskRowButton> out;
  if (!f.at_limit) out.push_back(TaskRowButton::Run);
  if (f.live && !f.no_log) out.push_back(TaskRowButton::Stop);
  if (!f.no_log) out.push_back(TaskRowButton::Log);
  out.push_back(TaskRowButton::Settings);
  out.push_back(TaskRowButton::Delete);
  return out;
}

UiWidgetBox build_remove_cell_button(std::move_only_function<void()> action) {
  orbgui::IconButtonOpts<orbgui::ButtonOnClickPlain> o;
  o.icon_widget = home_items_icon(icons::kXMark, kRemoveIconEdge, std::nullopt);
  o.insets = orbgui::BoxInsets{3, 3, 3, 3};
  // An empty action is not installed, because calling an empty std::move_only_function is
  // undefined.
  if (action) o.on_click = std::move(action);
  orbgui::StyledBoxRawProps p;
  p.padding = {2, 2, 2, 2};
  p.child = orbgui::icon_button(std::move(o));
  return make_widget<orbgui::StyledBoxRaw>(std::move(p));
}

UiWidgetBox build_icon_button_row(const TaskRowActions& actions, TaskRowFlags flags,
                                  std::string task_name, uint64_t task_id) {
  using Kind = orbgui::ButtonOnClickPlain;
  auto opts = [](std::string_view svg, std::function<void()> fn) {
    orbgui::ButtonOpts<Kind> o;
    o.child = home_items_icon(svg, kTaskRowIconEdge, std::nullopt);
    // An unset slot leaves the button without a handler; calling an empty std::function would
    // throw std::bad_function_call.
    if (fn) o.on_click = [fn = std::move(fn)] { fn(); };
    return o;
  };
  auto p = home_items_flex(kTaskRowGap);
  p.flex.cross_align = orbgui::FlexCrossAlign::Center;
  for (TaskRowButton b : task_row_buttons(flags)) {
    switch (b) {
      case TaskRowButton::Run:
        p.children.items.push_back(orbgui::primary_button(opts(icons::kPlay, actions.run)));
        break;
      case TaskRowButton::Stop:
        p.children.items.push_back(orbgui::danger_button(opts(icons::kStop, actions.stop)));
        break;
      case TaskRowButton::Log: {
        std::function<void()> log;
        // A lambda around an empty open_log would itself not be empty, so it would pass the test
        // in opts and throw on the click. Name and id are captured by copy, as the click comes
        // after this function has returned.
        if (actions.open_log) {
          log = [f = actions.open_log, name = task_name, task_id] { f(name, task_id); };
        }
        p.children.items.push_back(orbgui::plain_button(opts(icons::kCodeBrackets, log)));
        break;
      }
      case TaskRowButton::Settings:
        p.children.items.push_back(orbgui::plain_button(opts(icons::kCog, actions.settings)));
        break;
      case TaskRowButton::Delete:
        p.children.items.push_back(orbgui::danger_button(opts(icons::kTrash, actions.remove)));
        break;
    }
  }
  return FlexRow::new_boxed(std::move(p));
}

// ---- Threads -------------------------------------------------------------------------

void post_app_closure(
    std::move_only_function<void(orbgui::ActiveEventLoop&, const orbgui::AppCtxRef&)> fn) {
  // The closure is posted rather than called here, so its captures must own or outlive whatever
  // they use.
  orbgui::post_closure_event(std::move(fn));
}

}  // namespace tarnoli::gui::widgets
