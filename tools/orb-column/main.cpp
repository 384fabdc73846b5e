// orb-column: builds a read-only column store from a text file of sorted (key, value)
// pairs, one "key<TAB>value" per line, and looks keys up in it.
//
//   orb-column build [--block-items N] [--node-entries N] [--compress METHOD[:LEVEL]] IN OUT
//   orb-column get STORE KEY     every value of KEY, one per line, in stored order
//   orb-column dump STORE        every pair, as "key<TAB>value" lines
//
// METHOD: plain, deflate, lz4frame, snappy, lz4block, zstd (default plain).
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orblib/io/file_reader.h"
#include "orblib/storage/column.h"
#include "orblib/storage/column_writer.h"
#include "orblib/task/block_on.h"

namespace {

using orblib::CompressMethod;

constexpr std::string_view kUsage =
    "usage: orb-column build [--block-items N] [--node-entries N] [--compress METHOD[:LEVEL]] "
    "IN OUT\n"
    "       orb-column get STORE KEY\n"
    "       orb-column dump STORE\n"
    "METHOD: plain, deflate, lz4frame, snappy, lz4block, zstd\n";

int fail(const std::string& message) {
  fmt::print(stderr, "orb-column: {}\n", message);
  return 1;
}

std::optional<uint32_t> parse_u32(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<orblib::CompressCfg> parse_method(std::string_view s) {
  static constexpr std::pair<std::string_view, CompressMethod> kNames[] = {
      {"plain", CompressMethod::Plain},       {"deflate", CompressMethod::Deflate},
      {"lz4frame", CompressMethod::Lz4Frame}, {"snappy", CompressMethod::SnappyFrame},
      {"lz4block", CompressMethod::Lz4Block}, {"zstd", CompressMethod::Zstd}};
  orblib::CompressCfg cfg;
  const auto colon = s.find(':');
  const auto name = s.substr(0, colon);
  bool known = false;
  for (const auto& [n, m] : kNames) {
    if (n == name) {
      cfg.ty = m;
      known = true;
    }
  }
  if (!known) return std::nullopt;
  if (colon != std::string_view::npos) {
    auto level = parse_u32(s.substr(colon + 1));
    if (!level || *level > 255) return std::nullopt;
    cfg.level = static_cast<uint8_t>(*level);
  }
  return cfg;
}

std::optional<std::vector<uint8_t>> read_file(const char* path) {
  auto reader = orblib::io::FileReader::open(path);
  if (!reader) return std::nullopt;
  std::vector<uint8_t> bytes;
  if (!(*reader)->read_to_end(bytes)) return std::nullopt;
  return bytes;
}

// Written to a temporary file beside the target, synced, then renamed over it.
bool write_file_atomic(const std::string& path, const std::vector<uint8_t>& bytes) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

int build(int argc, char** argv) {
  orblib::ColumnWriteOptions opts;
  std::vector<std::string> files;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if ((a == "--block-items" || a == "--node-entries" || a == "--compress") && i + 1 < argc) {
      const std::string_view v = argv[++i];
      if (a == "--compress") {
        auto cfg = parse_method(v);
        if (!cfg) return fail(fmt::format("unknown compression '{}'", v));
        opts.compress = opts.num_compress = *cfg;
      } else {
        auto n = parse_u32(v);
        if (!n || *n == 0) return fail(fmt::format("{} needs a positive number", a));
        (a == "--block-items" ? opts.block_items : opts.node_entries) = *n;
      }
    } else if (a.starts_with("--")) {
      return fail(fmt::format("unknown option '{}'\n{}", a, kUsage));
    } else {
      files.emplace_back(a);
    }
  }
  if (files.size() != 2) return fail(std::string(kUsage));
  std::ifstream in(files[0]);
  if (!in) return fail(fmt::format("cannot read '{}': {}", files[0], std::strerror(errno)));
  std::vector<std::pair<std::string, std::string>> items;
  std::string line;
  for (size_t no = 1; std::getline(in, line); ++no) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const auto tab = line.find('\t');
    if (tab == std::string::npos)
      return fail(fmt::format("{}:{}: no tab between key and value", files[0], no));
    items.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    if (items.size() > 1 && items.back() < items[items.size() - 2]) {
      return fail(fmt::format("{}:{}: not sorted after the line before it", files[0], no));
    }
  }
  auto area = orblib::write_column(items, opts);
  if (!area) return fail(area.error().to_string());
  const auto bytes = orblib::encode_column_store(*area);
  if (!write_file_atomic(files[1], bytes)) {
    return fail(fmt::format("cannot write '{}': {}", files[1], std::strerror(errno)));
  }
  fmt::print("{} pairs, {} bytes\n", items.size(), bytes.size());
  return 0;
}

struct Opened {
  std::vector<uint8_t> bytes;
  orblib::ColumnStore store;
};

std::optional<Opened> open_store(const char* path, std::string& err) {
  auto bytes = read_file(path);
  if (!bytes) {
    err = fmt::format("cannot read '{}': {}", path, std::strerror(errno));
    return std::nullopt;
  }
  Opened o{std::move(*bytes), {}};
  auto s = orblib::ColumnStore::open(o.bytes);
  if (!s) {
    err = fmt::format("'{}' is not a column store: {}", path, s.error().to_string());
    return std::nullopt;
  }
  o.store = std::move(*s);
  return o;
}

int get(const char* path, std::string key) {
  std::string err;
  auto o = open_store(path, err);
  if (!o) return fail(err);
  orblib::MemStorage area(o->store.area);
  auto values = orblib::block_on(orblib::column_lookup(&area, o->store.meta, std::move(key)));
  if (!values) return fail(values.error().to_string());
  for (const auto& v : *values) fmt::print("{}\n", v);
  return values->empty() ? 2 : 0;
}

int dump(const char* path) {
  std::string err;
  auto o = open_store(path, err);
  if (!o) return fail(err);
  orblib::MemStorage area(o->store.area);
  auto reader = orblib::ColumnReader::open(area, o->store.meta);
  if (!reader) return fail(reader.error().to_string());
  for (;;) {
    auto item = orblib::block_on(reader->next());
    if (!item) return fail(item.error().to_string());
    if (!*item) return 0;
    fmt::print("{}\t{}\n", (*item)->first, (*item)->second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "build") return build(argc, argv);
  if (cmd == "get" && argc == 4) return get(argv[2], argv[3]);
  if (cmd == "dump" && argc == 3) return dump(argv[2]);
  fmt::print(stderr, "{}", kUsage);
  return 1;
}
