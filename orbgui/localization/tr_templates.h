// Localized texts: `LcText` (a template key and its replacement values) and the store of
// templates that translates it. A store is immutable once built and shared by reference;
// `TrTemplates::builder` assembles one (the resource loader does, and tests do by hand).
//
//   auto store = TrTemplates::builder().add(0, {"Error: ", ""}).build();
//   store->translate(LcText{0, {LcArg::str("disk full")}});   // "Error: disk full"
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace orbgui {

class AppCtx;

// One replacement value.
class LcArg {
 public:
  static LcArg str(const char* s) { return LcArg(Kind::Str, s); }
  static LcArg string(std::string s) { return LcArg(Kind::String, std::move(s)); }
  static LcArg kstring(std::string s) { return LcArg(Kind::KString, std::move(s)); }

  std::string_view text() const { return text_; }
  // `Str("x")`, `String("x")`, `KString("x")`.
  void debug_fmt(std::string& out) const;

 private:
  enum class Kind : uint8_t { Str, String, KString };
  LcArg(Kind k, std::string s) : kind_(k), text_(std::move(s)) {}
  Kind kind_;
  std::string text_;
};

struct LcText {
  uint32_t key = 0;
  std::vector<LcArg> replaces;
  // `LcText { key: 1, replaces: [] }`.
  void debug_fmt(std::string& out) const;
};

class TrTemplates {
 public:
  struct Entry {
    uint32_t text_start = 0;
    uint32_t piece_start = 0;
    uint32_t piece_count = 0;
  };

  class Builder {
   public:
    Builder();
    // A template of pieces (n pieces, n − 1 placeholders); the first of a key wins.
    Builder& add(uint32_t key, std::initializer_list<std::string_view> pieces);
    Builder& add(uint32_t key, const std::vector<std::string_view>& pieces);
    Builder& chain(std::vector<std::string> chain);
    std::shared_ptr<const TrTemplates> build();

   private:
    std::unique_ptr<TrTemplates> t_;
  };

  // Chain ["en-US"], no templates.
  static std::shared_ptr<const TrTemplates> new_shared();
  static Builder builder() { return Builder(); }

  // ---- the context's store ----
  // The chain [locale] for "en-US", else [locale, "en-US"], from the context's locale;
  // then a rebuild.
  static void set_locale(AppCtx& ctx);
  // Registers a resource (static bytes, as embedded) and rebuilds.
  static void add_resource(AppCtx& ctx, std::span<const uint8_t> resource);
  // Builds a store from the context's chain and resources and publishes it unless a newer
  // rebuild started meanwhile; posts TranslationsChanged when the event loop exists.
  static void rebuild(AppCtx& ctx);
  // The context's current store; an empty one before any rebuild.
  static std::shared_ptr<const TrTemplates> current(AppCtx& ctx);

  // The three steps of rebuild, apart so a test can interleave two of them.
  struct RebuildInputs {
    uint32_t generation = 0;
    std::vector<std::string> chain;
    std::vector<std::span<const uint8_t>> resources;
  };
  static RebuildInputs begin_rebuild(AppCtx& ctx);
  // The merged store; a resource that does not decode is a defect of the build and ends the
  // program.
  static std::shared_ptr<const TrTemplates> build_store(const RebuildInputs& in);
  // False (and the store dropped) when a newer rebuild has started.
  static bool publish(AppCtx& ctx, uint32_t generation, std::shared_ptr<const TrTemplates> store);

  // Never fails: a missing key or a wrong number of values gives the error text.
  std::string translate(const LcText& text) const;
  const std::vector<std::string>& chain() const { return chain_; }
  size_t size() const { return templates_.size(); }

 private:
  TrTemplates() = default;
  // Resources merged, by the address of their bytes.
  std::vector<const uint8_t*> merged_;
  std::vector<std::string> chain_{"en-US"};
  std::string text_;
  std::vector<uint32_t> piece_lens_;
  std::unordered_map<uint32_t, Entry> templates_;
};

}  // namespace orbgui
