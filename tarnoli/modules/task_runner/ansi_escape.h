// Log lines from collected chunks: the chunk split into text and SGR escape pieces, its text
// with the escapes removed, and the coloured and highlighted runs of the line shown for it.
//
//   AnsiPieceIter it(bytes);
//   while (auto p = it.next()) use(p->bytes, p->start, p->kind);
//   ViewerLogItem item = ViewerLogItem::from_chunk(chunk, StdIoKind::Stdout);
//   LogLineContent line = log_line_content(highlighter.get(), item);
//
// Only foreground colours are understood; the widget maps the colour ids to theme colours.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orblib/sync/tiny_lock.h"
#include "tarnoli/modules/task_runner/std_io_collector.h"

namespace tarnoli::task_runner {

enum class AnsiKind : uint8_t { Text = 0, Sgr = 1 };

struct AnsiPiece {
  std::span<const uint8_t> bytes;
  size_t start = 0;  // offset in the whole text
  AnsiKind kind = AnsiKind::Text;
};

class AnsiPieceIter {
 public:
  explicit AnsiPieceIter(std::span<const uint8_t> text) : text_(text) {}
  // The next piece; none at the end.
  std::optional<AnsiPiece> next();

 private:
  std::span<const uint8_t> text_;
  size_t pos_ = 0;
};

// Colour ids of a line's runs. The highlight of filter matches is id 0; 1 to 7 are the SGR
// foreground colours (1 and 7 both the foreground, 6 primary for blue and cyan alike).
inline constexpr uint32_t kHighlightColorId = 0;
// The colour id an SGR parameter text selects: 0 for a reset, none when it leaves the colour
// as it is.
std::optional<uint32_t> sgr_color_id(std::string_view params);

struct ViewerLogItem {
  // The text without SGR sequences, invalid UTF-8 shown as U+FFFD; present only when the
  // chunk holds an SGR sequence or is not valid UTF-8.
  std::optional<std::string> ansi_escaped;
  std::shared_ptr<const LogChunk> data;
  StdIoKind ty = StdIoKind::Stdout;

  static ViewerLogItem from_chunk(std::shared_ptr<const LogChunk> chunk, StdIoKind ty);
  std::string_view display_text() const;
};

struct TextRange {
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(const TextRange&, const TextRange&) = default;
};

// The viewer's filter: the ranges of a text that match it.
class LogMatcher {
 public:
  virtual ~LogMatcher() = default;
  virtual std::vector<TextRange> ranges(std::string_view text) = 0;
};
using LogHighlighter = orblib::TinyLockRaw<std::unique_ptr<LogMatcher>>;

struct ColorRun {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t color = 0;  // index into `LogLineContent::colors`
  friend bool operator==(const ColorRun&, const ColorRun&) = default;
};

struct LogLineContent {
  std::string text;              // trailing LFs, then trailing CRs, removed
  std::vector<ColorRun> runs;    // sorted by start, stable; within the text, none empty
  std::vector<uint32_t> colors;  // colour ids, at most eight
};

LogLineContent log_line_content(LogHighlighter* highlighter, const ViewerLogItem& item);

}  // namespace tarnoli::task_runner
