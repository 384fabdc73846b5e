// search-results --xdg DIR --query Q [--editing] [--pinyin on|off] [--langs en,zh]
//
// Scans DIR (recursively) as the catalogue, runs one result-building run of the search panel
// for Q (the layout empty; --editing lists addable apps) and prints one line per result in
// rank order: the key, the score with one decimal, the first line and the second line (empty
// when there is none), separated by tabs. Pinyin and languages default to the behaviour
// settings and the system language.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orblib/task/block_on.h"
#include "tarnoli/gui/search_panel/search_panel_state.h"
#include "tarnoli/gui/search_panel/search_results.h"
#include "tarnoli/modules/system_apps/app_scanner/app_scanner.h"

namespace sp = tarnoli::gui::search_panel;
namespace sa = tarnoli::system_apps;

namespace {

struct Line {
  std::string first;
  std::string second;
  float score = 0;
};

// Remembers every row's texts in build order; the run's stable sort is replayed on them.
class RecordingRows final : public sp::ResultRowBuilder {
 public:
  orbgui::UiWidgetBox task_row(const tarnoli::task_runner::TaskSearchItem& item,
                               std::vector<sp::ByteRange>) override {
    lines.push_back({item.name, "", 0});
    return orbgui::make_widget<orbgui::EmptyBox>();
  }
  orbgui::UiWidgetBox app_row(sp::AppRowContent c, sp::RowAction) override {
    lines.push_back({c.title, c.alternative ? c.alternative->name : "", c.score});
    return orbgui::make_widget<orbgui::EmptyBox>();
  }
  orbgui::UiWidgetBox window_row(sp::WindowRowContent c, sp::RowAction) override {
    lines.push_back({c.title, c.second, c.score});
    return orbgui::make_widget<orbgui::EmptyBox>();
  }
  std::vector<orbgui::UiWidgetBox> grid_items(sp::SearchPanelState&) override { return {}; }
  std::vector<Line> lines;
};

class KeepList final : public sp::ResultListPort {
 public:
  bool post_results(sp::SearchResultsUpdate u) override {
    update = std::move(u);
    return true;
  }
  void post_selection(std::optional<size_t>) override {}
  std::optional<sp::SearchResultsUpdate> update;
};

std::string key_text(const sp::SearchResultKey& k) {
  if (const auto* w = std::get_if<sp::WindowKey>(&k)) return "window:" + std::to_string(w->id);
  if (const auto* a = std::get_if<sp::AppKey>(&k)) return "app:" + a->bundle_id;
  if (const auto* t = std::get_if<sp::TaskKey>(&k)) return "task:" + std::to_string(t->id);
  return "addable:" + std::get<sp::AddableKey>(k).bundle_id;
}

int usage() {
  std::fprintf(stderr,
               "usage: search-results --xdg DIR --query Q [--editing] [--pinyin on|off] "
               "[--langs en,zh]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, query, langs;
  std::optional<bool> pinyin;
  bool editing = false, have_query = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--xdg") {
      const char* v = value();
      if (!v) return usage();
      dir = v;
    } else if (a == "--query") {
      const char* v = value();
      if (!v) return usage();
      query = v;
      have_query = true;
    } else if (a == "--editing") {
      editing = true;
    } else if (a == "--pinyin") {
      const char* v = value();
      if (!v || (std::strcmp(v, "on") != 0 && std::strcmp(v, "off") != 0)) return usage();
      pinyin = std::strcmp(v, "on") == 0;
    } else if (a == "--langs") {
      const char* v = value();
      if (!v) return usage();
      langs = v;
    } else {
      return usage();
    }
  }
  if (dir.empty() || !have_query) return usage();

  auto env = sa::app_scanner::AppEnv::from_process();
  auto cx = sa::app_scanner::ScanContext::from_env(env);
  const std::vector<sa::ScanRoot> roots{{dir, true}};
  auto scan = sa::scan_all_roots(roots, roots, cx, nullptr, 128);
  for (const auto& [path, why] : scan.failures) {
    std::fprintf(stderr, "search-results: %s: %s\n", path.c_str(), why.c_str());
  }
  sa::publish_scanned_apps(sa::build_published_map(scan.list));

  auto state = sp::SearchPanelState::create(
      nullptr, std::make_shared<const std::vector<sa::ScannedApp>>(scan.list), {});
  auto list = std::make_shared<KeepList>();
  state->set_list_port(list);
  auto rows = std::make_shared<RecordingRows>();
  auto shared = std::make_shared<sp::ResultListShared>();
  shared->state = state;
  shared->rows = rows;
  shared->settings = [&] {
    auto s = sp::read_search_settings();
    if (pinyin) {
      s.pinyin = *pinyin ? tarnoli::gui::behavior::PinyinSearchMode::On
                         : tarnoli::gui::behavior::PinyinSearchMode::Off;
    }
    if (!langs.empty()) {
      s.search_langs.clear();
      size_t start = 0;
      while (start <= langs.size()) {
        const size_t comma = std::min(langs.find(',', start), langs.size());
        if (comma > start) s.search_langs.push_back(langs.substr(start, comma - start));
        start = comma + 1;
      }
    }
    return s;
  };
  state->set_editing(editing);
  state->set_query(query);
  orblib::block_on(sp::search_result_task(shared, 0));
  if (!list->update) return 1;

  // The run sorted its entries stably by score; the recorded lines sort the same way.
  std::vector<Line> lines = rows->lines;
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line& a, const Line& b) { return a.score > b.score; });
  const auto& u = *list->update;
  for (size_t i = 0; i < u.keys.size() && i < lines.size(); ++i) {
    std::printf("%s\t%s\t%s\t%s\n", key_text(u.keys[i]).c_str(),
                sp::score_text(u.scores[i]).value_or("0").c_str(), lines[i].first.c_str(),
                lines[i].second.c_str());
  }
  list->update.reset();
  return 0;
}
