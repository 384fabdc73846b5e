// A text widget and a clipboard for editor tests: every effect is recorded, and the
// clipboard can fail to connect or fail an operation.
#pragma once

#include <string>
#include <vector>

#include "orbgui/text/edit/ed_state.h"

namespace orbgui::test {

// The plain fields set what the const getters answer, so a test changes focus, clock or status
// between calls to steer the editor; the counters and vectors only grow.
class FakeEdOwner final : public EdOwner {
 public:
  float scale_ = 1;
  bool focus = true;
  uint32_t status = 0x100;
  // Time stands still until the test moves this value, so anything measured with now() is
  // repeatable.
  uint64_t clock = 1000;
  int marks = 0;
  int ticks = 0;
  int copies = 0;
  std::vector<std::string> changes;
  std::vector<std::string> notices;
  std::vector<std::string> submitted;
  std::vector<EdRect> areas;
  std::vector<TextInputSyncState> syncs;
  EdPoint handles[2];

  void mark_update() override { ++marks; }
  void request_tick() override { ++ticks; }
  std::vector<TextOnChangeFrom> change_froms;
  int focus_requests = 0;
  int focus_given_up = 0;
  int ime_resets = 0;
  bool commit_set = false;
  // Both vectors grow together, so the entry at one index in changes and in change_froms describes
  // the same call. The text is copied because a string_view may not outlive the call.
  void on_change(std::string_view text, TextOnChangeFrom from) override {
    changes.emplace_back(text);
    change_froms.push_back(from);
  }
  bool wants_commit() const override { return commit_set; }
  void give_up_focus() override { ++focus_given_up; }
  void request_focus() override { ++focus_requests; }
  void reset_ime() override { ++ime_resets; }
  std::vector<bool> ime_allowed;
  void set_ime_allowed(bool v) override { ime_allowed.push_back(v); }
  // Unlike the vectors, this keeps only the latest pair.
  void set_handle_points(EdPoint a, EdPoint b) override {
    handles[0] = a;
    handles[1] = b;
  }
  uint32_t node_status() const override { return status; }
  void post_text_input_area(const EdRect& r) override { areas.push_back(r); }
  void sync_ime(const TextInputSyncState& s) override { syncs.push_back(s); }
  // The second string is dropped, so a test can check only the first.
  void show_notice(std::string_view text, std::string_view) override { notices.emplace_back(text); }
  void copied() override { ++copies; }
  uint64_t now() const override { return clock; }
  bool has_focus() const override { return focus; }
  float scale() const override { return scale_; }
  void submit(std::string_view text) override { submitted.emplace_back(text); }
  void scroll_into_view(const EdRect& r) override { into_view.push_back(r); }
  std::vector<EdRect> into_view;
};

class FakeClipboard final : public EdClipboard {
 public:
  std::string content;
  bool connect_fails = false;
  bool op_fails = false;

  // Independent of op_fails: a test can let the connection succeed and still make the later read
  // or copy fail.
  orblib::Result<void> ensure_inited() override {
    if (connect_fails) return orblib::make_error("no display");
    return {};
  }
  orblib::Result<std::string> read_clipboard_text() override {
    if (op_fails) return orblib::make_error("conversion refused");
    return content;
  }
  // The failure check comes before the assignment, so a refused copy leaves the earlier content in
  // place for a later read.
  orblib::Result<void> copy_text_to_clipboard(std::string_view text) override {
    if (op_fails) return orblib::make_error("ownership lost");
    content = std::string(text);
    return {};
  }
};

}  // namespace orbgui::test
