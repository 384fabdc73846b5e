#include "orbgui/text/font_db/font_cache_file.h"

#include <array>

namespace orbgui {

namespace {

using orblib::pot::PotErr;
using orblib::pot::PotReader;
using orblib::pot::PotResult;
using orblib::pot::PotWriter;

// ---- encoding ---------------------------------------------------------------------------

void put_face(PotWriter& w, const CachedFace& f) {
  w.begin_map(6);
  w.write_symbol("path"), w.write_str(f.path);
  w.write_symbol("face_index"), w.write_uint(f.face_index);
  w.write_symbol("families");
  w.begin_sequence(f.families.size());
  for (const auto& name : f.families) w.write_str(name);
  w.write_symbol("weight"), w.write_uint(f.weight);
  w.write_symbol("style"), w.write_uint(f.style);
  w.write_symbol("stretch"), w.write_uint(f.stretch);
}

void put_defaults(PotWriter& w, const DefaultFamilies& d) {
  w.begin_map(5);
  w.write_symbol("serif"), w.write_str(d.serif);
  w.write_symbol("sans_serif"), w.write_str(d.sans_serif);
  w.write_symbol("monospace"), w.write_str(d.monospace);
  w.write_symbol("cursive"), w.write_str(d.cursive);
  w.write_symbol("fantasy"), w.write_str(d.fantasy);
}

// ---- decoding ---------------------------------------------------------------------------

// Reads one record: a map whose keys are symbols. Each listed key must come exactly once
// (`field(i)` reads its value); other keys are skipped with their values.
template <size_t N, class F>
PotResult<void> read_record(PotReader& r, std::string_view record,
                            const std::array<std::string_view, N>& names, F&& field) {
  auto len = r.read_map_len();
  if (!len) return std::unexpected(len.error());
  std::array<bool, N> seen{};
  for (uint64_t i = 0; i < *len; ++i) {
    auto key = r.read_symbol();
    if (!key) return std::unexpected(key.error());
    size_t k = 0;
    while (k < N && names[k] != *key) ++k;
    if (k == N) {
      if (auto s = r.skip_value(); !s) return s;
      continue;
    }
    if (seen[k]) {
      return std::unexpected(PotErr::of(PotErr::Kind::Message,
                                        fmt::format("duplicate field `{}` in {}", *key, record)));
    }
    seen[k] = true;
    if (auto v = field(k); !v) return v;
  }
  for (size_t k = 0; k < N; ++k) {
    if (!seen[k]) {
      return std::unexpected(PotErr::of(PotErr::Kind::Message,
                                        fmt::format("missing field `{}` in {}", names[k], record)));
    }
  }
  return {};
}

template <class T>
PotResult<void> read_into(PotReader& r, T& out) {
  auto v = r.read_integer<T>();
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

PotResult<void> read_into(PotReader& r, std::string& out) {
  auto v = r.read_str();
  if (!v) return std::unexpected(v.error());
  out.assign(*v);
  return {};
}

// A sequence of elements read by `elem`; storage grows with what was read, never with the
// count the input claims.
template <class T, class F>
PotResult<void> read_list(PotReader& r, std::vector<T>& out, F&& elem) {
  auto n = r.read_sequence_len();
  if (!n) return std::unexpected(n.error());
  out.clear();
  for (uint64_t i = 0; i < *n; ++i) {
    T item{};
    if (auto v = elem(r, item); !v) return v;
    out.push_back(std::move(item));
  }
  return {};
}

PotResult<void> read_face(PotReader& r, CachedFace& f) {
  static constexpr std::array<std::string_view, 6> kNames = {"path",   "face_index", "families",
                                                             "weight", "style",      "stretch"};
  return read_record(r, "CachedFace", kNames, [&](size_t k) -> PotResult<void> {
    switch (k) {
      case 0:
        return read_into(r, f.path);
      case 1:
        return read_into(r, f.face_index);
      case 2:
        return read_list(r, f.families,
                         [](PotReader& r2, std::string& s) { return read_into(r2, s); });
      case 3:
        return read_into(r, f.weight);
      case 4:
        return read_into(r, f.style);
      default:
        return read_into(r, f.stretch);
    }
  });
}

PotResult<void> read_defaults(PotReader& r, DefaultFamilies& d) {
  static constexpr std::array<std::string_view, 5> kNames = {"serif", "sans_serif", "monospace",
                                                             "cursive", "fantasy"};
  std::string* fields[] = {&d.serif, &d.sans_serif, &d.monospace, &d.cursive, &d.fantasy};
  return read_record(r, "DefaultFamilies", kNames,
                     [&](size_t k) { return read_into(r, *fields[k]); });
}

PotResult<void> read_file_fp(PotReader& r, FileFingerprint& f) {
  static constexpr std::array<std::string_view, 3> kNames = {"path", "mtime", "size"};
  return read_record(r, "FileFingerprint", kNames, [&](size_t k) -> PotResult<void> {
    if (k == 0) return read_into(r, f.path);
    return k == 1 ? read_into(r, f.mtime) : read_into(r, f.size);
  });
}

PotResult<void> read_dir_fp(PotReader& r, DirFingerprint& d) {
  static constexpr std::array<std::string_view, 2> kNames = {"path", "mtime"};
  return read_record(r, "DirFingerprint", kNames, [&](size_t k) -> PotResult<void> {
    return k == 0 ? read_into(r, d.path) : read_into(r, d.mtime);
  });
}

}  // namespace

std::vector<uint8_t> encode_font_cache(const FontCacheFile& t) {
  PotWriter w;
  w.begin_map(5);
  w.write_symbol("version"), w.write_uint(t.version);
  w.write_symbol("faces");
  w.begin_sequence(t.faces.size());
  for (const auto& f : t.faces) put_face(w, f);
  w.write_symbol("default_families");
  put_defaults(w, t.default_families);
  w.write_symbol("file_fingerprints");
  w.begin_sequence(t.file_fingerprints.size());
  for (const auto& f : t.file_fingerprints) {
    w.begin_map(3);
    w.write_symbol("path"), w.write_str(f.path);
    w.write_symbol("mtime"), w.write_uint(f.mtime);
    w.write_symbol("size"), w.write_uint(f.size);
  }
  w.write_symbol("dir_fingerprints");
  w.begin_sequence(t.dir_fingerprints.size());
  for (const auto& d : t.dir_fingerprints) {
    w.begin_map(2);
    w.write_symbol("path"), w.write_str(d.path);
    w.write_symbol("mtime"), w.write_uint(d.mtime);
  }
  return std::move(w).finish();
}

PotResult<FontCacheFile> decode_font_cache(std::span<const uint8_t> bytes) {
  auto opened = PotReader::open(bytes);
  if (!opened) return std::unexpected(opened.error());
  PotReader& r = *opened;
  FontCacheFile t;
  static constexpr std::array<std::string_view, 5> kNames = {
      "version", "faces", "default_families", "file_fingerprints", "dir_fingerprints"};
  auto rec = read_record(r, "FontCacheFile", kNames, [&](size_t k) -> PotResult<void> {
    switch (k) {
      case 0:
        return read_into(r, t.version);
      case 1:
        return read_list(r, t.faces, read_face);
      case 2:
        return read_defaults(r, t.default_families);
      case 3:
        return read_list(r, t.file_fingerprints, read_file_fp);
      default:
        return read_list(r, t.dir_fingerprints, read_dir_fp);
    }
  });
  if (!rec) return std::unexpected(rec.error());
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return t;
}

FamilyIndex FamilyIndex::build(const FontCacheFile& table) {
  FamilyIndex index;
  for (size_t i = 0; i < table.faces.size(); ++i) {
    for (const auto& name : table.faces[i].families) {
      index.by_name[name].push_back(static_cast<uint32_t>(i));
    }
  }
  return index;
}

}  // namespace orbgui
