// The launcher's pictograms: SVG texts in the icon subset of orbgui's `Icon` widget (24 x 24
// view box; a path is stroked when it or the outer element names a stroke, else filled),
// drawn in the icon's tint. Our own paths. Each screen keeps its entries in its own block.
//
//   IconProps p;
//   p.icon = orbgui::IconBytes::of_static(tarnoli::gui::icons::kPlay);
#pragma once

#include <string_view>

namespace tarnoli::gui::icons {

// ---- Home grid items, task rows, dialogs and notices ----------------------------------

// The task row's run button: a filled triangle pointing right.
inline constexpr std::string_view kPlay =
    R"(<svg width="24" height="24" viewBox="0 0 24 24"><path d="M7 4.5v15a1 1 0 0 0 1.5.86l12-7.5a1 1 0 0 0 0-1.72l-12-7.5A1 1 0 0 0 7 4.5z"/></svg>)";

// The task row's stop button: a filled square with rounded corners.
inline constexpr std::string_view kStop =
    R"(<svg width="24" height="24" viewBox="0 0 24 24"><path d="M7 5h10a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2V7a2 2 0 0 1 2-2z"/></svg>)";

// The task row's log button: angle brackets around a slash.
inline constexpr std::string_view kCodeBrackets =
    R"(<svg width="24" height="24" viewBox="0 0 24 24" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><path d="M7.5 7 2.5 12l5 5M16.5 7l5 5-5 5M13.75 4.5l-3.5 15"/></svg>)";

// The task row's settings button: a cog of eight teeth with its axle hole.
inline constexpr std::string_view kCog =
    R"(<svg width="24" height="24" viewBox="0 0 24 24"><path fill-rule="evenodd" d="M10.6 2h2.8l.45 2.6a7.6 7.6 0 0 1 1.9.8l2.15-1.5 1.98 1.98-1.5 2.15c.35.6.62 1.24.8 1.9l2.6.45v2.8l-2.6.45a7.6 7.6 0 0 1-.8 1.9l1.5 2.15-1.98 1.98-2.15-1.5a7.6 7.6 0 0 1-1.9.8l-.45 2.6h-2.8l-.45-2.6a7.6 7.6 0 0 1-1.9-.8l-2.15 1.5-1.98-1.98 1.5-2.15a7.6 7.6 0 0 1-.8-1.9L2 13.4v-2.8l2.6-.45c.18-.66.45-1.3.8-1.9L3.9 6.1l1.98-1.98 2.15 1.5c.6-.35 1.24-.62 1.9-.8zM12 8.75a3.25 3.25 0 1 0 0 6.5a3.25 3.25 0 1 0 0-6.5z"/></svg>)";

// The task row's delete button: a can with its lid and two grooves.
inline constexpr std::string_view kTrash =
    R"(<svg width="24" height="24" viewBox="0 0 24 24" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><path d="M4 6.5h16M9.5 6.5V4h5v2.5M6 6.5l1 13.5h10l1-13.5M10 10v6.5M14 10v6.5"/></svg>)";

// Remove buttons: a stroked x.
inline constexpr std::string_view kXMark =
    R"(<svg width="24" height="24" viewBox="0 0 24 24" stroke-width="2" stroke-linecap="round"><path d="M6 6l12 12M18 6 6 18"/></svg>)";

// The running badge of an app icon: a filled lightning bolt.
inline constexpr std::string_view kLightningBolt =
    R"(<svg width="24" height="24" viewBox="0 0 24 24"><path d="M13.5 1.5 4 13.5h6.5L9.5 22.5 20 9.5h-6.5z"/></svg>)";

// Window results: a window frame with its title bar.
inline constexpr std::string_view kWindow =
    R"(<svg width="24" height="24" viewBox="0 0 24 24" stroke-width="1.8" stroke-linejoin="round"><path d="M3.5 4.5h17v15h-17zM3.5 8.5h17"/></svg>)";

// Search buttons: an outline magnifier.
inline constexpr std::string_view kMagnifier =
    R"(<svg width="24" height="24" viewBox="0 0 24 24" stroke-width="1.8" stroke-linecap="round"><path d="M10.5 3.75a6.75 6.75 0 1 0 0 13.5a6.75 6.75 0 1 0 0-13.5z"/><path d="M15.3 15.3 21 21"/></svg>)";

// Error notices: a triangle with an exclamation mark cut out.
inline constexpr std::string_view kWarningTriangle =
    R"(<svg width="24" height="24" viewBox="0 0 24 24"><path fill-rule="evenodd" d="M12 2.5 1.5 21h21zM11 9h2v6.5h-2zM11 17h2v2h-2z"/></svg>)";

// Help buttons: a stroked circle with a question mark.
inline constexpr std::string_view kHelpCircle =
    R"(<svg width="24" height="24" viewBox="0 0 24 24" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><path d="M12 2.75a9.25 9.25 0 1 0 0 18.5a9.25 9.25 0 1 0 0-18.5z"/><path d="M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.6.3-1 .85-1 1.5v.7M12 17h.01"/></svg>)";

// Success notices: a stroked circle with a tick.
inline constexpr std::string_view kCheckCircle =
    R"(<svg width="24" height="24" viewBox="0 0 24 24" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><path d="M12 2.75a9.25 9.25 0 1 0 0 18.5a9.25 9.25 0 1 0 0-18.5z"/><path d="M8 12.25l2.75 2.75L16 9.5"/></svg>)";

// Edit buttons: a pencil over an open square.
inline constexpr std::string_view kPencilSquare =
    R"(<svg width="24" height="24" viewBox="0 0 24 24" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><path d="M11 4.5H5.5a1.5 1.5 0 0 0-1.5 1.5v12.5a1.5 1.5 0 0 0 1.5 1.5H18a1.5 1.5 0 0 0 1.5-1.5V13"/><path d="M17.5 3.5l3 3L12 15l-4 1 1-4z"/></svg>)";

// ---- end of the home grid block --------------------------------------------------------

// ---- Search panel ----------------------------------------------------------------------

// Window rows without an app icon: an application window, its title bar and three dots.
inline constexpr std::string_view kAppWindow =
    R"(<svg width="24" height="24" viewBox="0 0 24 24"><path fill-rule="evenodd" d="M4.5 3h15A2.5 2.5 0 0 1 22 5.5v13a2.5 2.5 0 0 1-2.5 2.5h-15A2.5 2.5 0 0 1 2 18.5v-13A2.5 2.5 0 0 1 4.5 3zM4 9v9.5a.5.5 0 0 0 .5.5h15a.5.5 0 0 0 .5-.5V9zM5.5 5a1 1 0 1 0 0 2a1 1 0 1 0 0-2zM8.5 5a1 1 0 1 0 0 2a1 1 0 1 0 0-2zM11.5 5a1 1 0 1 0 0 2a1 1 0 1 0 0-2z"/></svg>)";

// A grid cell whose app is gone: a question mark in a circle.
inline constexpr std::string_view kQuestionInCircle =
    R"(<svg width="24" height="24" viewBox="0 0 24 24" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M12 2.5a9.5 9.5 0 1 0 0 19a9.5 9.5 0 1 0 0-19z"/><path d="M9.25 9.25a2.75 2.75 0 1 1 3.9 2.5c-.7.33-1.15.95-1.15 1.7v.55M12 17.25h.01"/></svg>)";

// The drop placeholder: three dots in a row.
inline constexpr std::string_view kEllipsis =
    R"(<svg width="24" height="24" viewBox="0 0 24 24"><path d="M5 10a2 2 0 1 0 0 4a2 2 0 1 0 0-4zM12 10a2 2 0 1 0 0 4a2 2 0 1 0 0-4zM19 10a2 2 0 1 0 0 4a2 2 0 1 0 0-4z"/></svg>)";

// ---- end of the search panel block -----------------------------------------------------

}  // namespace tarnoli::gui::icons
