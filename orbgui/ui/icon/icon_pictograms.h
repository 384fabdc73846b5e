// The pictograms of the interface, as SVG texts in the icon subset (24 x 24 view box, stroked
// with round ends, drawn in the tint of the icon). Our own paths.
#pragma once

#include <string_view>

namespace orbgui::ui::pictograms {

// The clear button of a text field: an x-mark in a filled circle.
inline constexpr std::string_view kClearXMark =
    R"(<svg width="24" height="24" viewBox="0 0 24 24"><path fill-rule="evenodd" d="M12 2a10 10 0 1 0 0 20a10 10 0 1 0 0-20zM8.47 7.41 12 10.94l3.53-3.53 1.06 1.06L13.06 12l3.53 3.53-1.06 1.06L12 13.06l-3.53 3.53-1.06-1.06L10.94 12 7.41 8.47z"/></svg>)";

// The close button of a dialog: a stroked x.
inline constexpr std::string_view kDialogClose =
    R"(<svg width="24" height="24" viewBox="0 0 24 24" stroke-width="1.5" stroke-linecap="round"><path d="M6 6l12 12M18 6 6 18"/></svg>)";

// The image viewer's tool bar.
inline constexpr std::string_view kViewerZoomIn =
    R"(<svg width="24" height="24" viewBox="0 0 24 24" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"><path d="M10.5 3.75a6.75 6.75 0 1 0 0 13.5a6.75 6.75 0 1 0 0-13.5z"/><path d="M15.3 15.3 21 21M10.5 7.5v6M7.5 10.5h6"/></svg>)";
inline constexpr std::string_view kViewerZoomOut =
    R"(<svg width="24" height="24" viewBox="0 0 24 24" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"><path d="M10.5 3.75a6.75 6.75 0 1 0 0 13.5a6.75 6.75 0 1 0 0-13.5z"/><path d="M15.3 15.3 21 21M7.5 10.5h6"/></svg>)";
inline constexpr std::string_view kViewerRotate =
    R"(<svg width="24" height="24" viewBox="0 0 24 24" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"><path d="M19.5 12a7.5 7.5 0 1 1-2.2-5.3"/><path d="M19.5 3.75v4.5h-4.5"/></svg>)";
inline constexpr std::string_view kViewerFit =
    R"(<svg width="24" height="24" viewBox="0 0 24 24" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"><path d="M3.75 8.25v-4.5h4.5M15.75 3.75h4.5v4.5M20.25 15.75v4.5h-4.5M8.25 20.25h-4.5v-4.5"/></svg>)";
inline constexpr std::string_view kViewerOriginalSize =
    R"(<svg width="24" height="24" viewBox="0 0 24 24" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"><path d="M4.5 4.5h15v15h-15z"/><path d="M9 9.75 10.5 8.25v7.5M14.25 8.25v7.5"/></svg>)";

}  // namespace orbgui::ui::pictograms
