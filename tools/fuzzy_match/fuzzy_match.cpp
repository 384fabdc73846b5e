// fuzzy_match: the sequence fuzzy matcher on the command line, for trying queries and for
// timing it against other matchers as a whole process.
//
//   fuzzy_match [--threads N] QUERY < candidates     matching lines, best first
//   fuzzy_match --generate COUNT [SEED]              application-like names, one a line
//
// Best first means: more matched units, then a longer anchor, then an earlier start, then
// a shorter line, then input order.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/app_names.h"
#include "orblib/task/runtime.h"
#include "orblib/utils/sequence_tools/seq_fuzzy_matcher.h"

namespace {

namespace st = orblib::sequence_tools;

// One matching line as a sort key, smaller first: the rank in the high half, the line's
// offset in the input below it (so equals keep input order). Small keys keep the memory a
// run touches small, which is most of the cost of a whole-process run.
using Hit = uint64_t;

Hit hit_of(const st::SeqMatchStats& s, size_t offset) {
  const uint32_t rank = (uint32_t{0xFFFFu - s.best_units} << 16) | (0xFFFFu - s.best_anchor_len);
  return (uint64_t{rank} << 32) | offset;
}

// The candidates: stdin mapped when it is a regular file, read otherwise.
class Input {
 public:
  bool load(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        map_ = p;
        map_len_ = static_cast<size_t>(st.st_size);
        ::madvise(p, map_len_, MADV_SEQUENTIAL | MADV_WILLNEED);
        return true;
      }
    }
    std::vector<char> buf(1 << 16);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) return false;
      if (n == 0) return true;
      data_.append(buf.data(), static_cast<size_t>(n));
    }
  }
  ~Input() {
    if (map_ != nullptr) ::munmap(map_, map_len_);
  }
  std::string_view text() const {
    return map_ != nullptr ? std::string_view(static_cast<const char*>(map_), map_len_)
                           : std::string_view(data_);
  }

 private:
  void* map_ = nullptr;
  size_t map_len_ = 0;
  std::string data_;
};

bool parse_count(std::string_view s, uint64_t& out) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

int usage() {
  std::fputs(
      "usage: fuzzy_match [--threads N] QUERY < candidates\n"
      "       fuzzy_match --generate COUNT [SEED]\n",
      stderr);
  return 2;
}

int generate(uint64_t count, uint64_t seed) {
  std::string out;
  for (const std::string& name : bench::make_app_names(count, static_cast<uint32_t>(seed))) {
    out += name;
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// Matches every line that starts in text[from, to).
void match_lines(st::SeqFuzzyMatcher& m, std::string_view text, size_t from, size_t to,
                 std::vector<Hit>& hits) {
  size_t p = from;
  while (p < to) {
    const void* nl = std::memchr(text.data() + p, '\n', text.size() - p);
    const size_t end = nl != nullptr
                           ? static_cast<size_t>(static_cast<const char*>(nl) - text.data())
                           : text.size();
    const st::SeqMatchStats s = m.run(text.substr(p, end - p));
    if (s.status == st::SeqMatchStatus::kMatch) hits.push_back(hit_of(s, p));
    p = end + 1;
  }
}

// The start of the line that contains or follows position p.
size_t line_start(std::string_view text, size_t p) {
  if (p == 0 || p >= text.size()) return std::min(p, text.size());
  const void* nl = std::memchr(text.data() + p - 1, '\n', text.size() - (p - 1));
  return nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1
                       : text.size();
}

// Writes through one small buffer, reused.
class Output {
 public:
  Output() { buf_.reserve(kSize); }
  ~Output() { flush(); }
  void put(std::string_view line) {
    if (buf_.size() + line.size() + 1 > kSize) flush();
    if (line.size() + 1 > kSize) {
      write_raw(line);
      write_raw("\n");
      return;
    }
    buf_.append(line);
    buf_.push_back('\n');
  }
  void flush() {
    write_raw(buf_);
    buf_.clear();
  }
  bool ok() const { return ok_; }

 private:
  static constexpr size_t kSize = 1 << 16;
  void write_raw(std::string_view s) {
    while (ok_ && !s.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
      if (n < 0) {
        ok_ = false;
        return;
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  std::string buf_;
  bool ok_ = true;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--generate") {
    uint64_t count = 0, seed = 1;
    if (args.size() < 2 || args.size() > 3 || !parse_count(args[1], count) ||
        (args.size() == 3 && !parse_count(args[2], seed)))
      return usage();
    return generate(count, seed);
  }
  uint64_t threads = orblib::task::online_processor_count();
  if (args.size() == 3 && args[0] == "--threads") {
    if (!parse_count(args[1], threads) || threads == 0 || threads > 256) return usage();
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 1) return usage();
  const std::string_view query = args[0];

  // One matcher per thread: a matcher is used by one thread at a time.
  auto first = st::SeqFuzzyMatcher::create(query);
  if (!first) {
    std::fprintf(stderr, "fuzzy_match: %s\n", first.error().message().c_str());
    return 1;
  }
  Input input;
  if (!input.load(STDIN_FILENO)) {
    std::perror("fuzzy_match: reading stdin");
    return 1;
  }
  const std::string_view text = input.text();
  if (text.size() > UINT32_MAX) {
    std::fputs("fuzzy_match: input larger than 4 GiB\n", stderr);
    return 1;
  }

  threads = std::min<uint64_t>(threads, std::max<size_t>(1, text.size() / (256 * 1024)));
  std::vector<std::vector<Hit>> hits(threads);
  auto work = [&](size_t t, st::SeqFuzzyMatcher& m) {
    const size_t from = line_start(text, text.size() * t / threads);
    const size_t to = line_start(text, text.size() * (t + 1) / threads);
    // A list of the thread's own (neighbouring list headers would share a cache line),
    // with room for a hit per line of typical length so it never moves.
    std::vector<Hit> mine;
    mine.reserve((to - from) / 12 + 16);
    match_lines(m, text, from, to, mine);
    hits[t] = std::move(mine);
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto m = st::SeqFuzzyMatcher::create(query);
      work(t, *m);
    });
  }
  work(0, *first);
  for (auto& th : pool) th.join();

  std::vector<Hit> all = std::move(hits[0]);
  for (size_t t = 1; t < threads; ++t) all.insert(all.end(), hits[t].begin(), hits[t].end());
  std::sort(all.begin(), all.end());
  Output out;
  for (const Hit h : all) {
    const size_t offset = static_cast<uint32_t>(h);
    const size_t end = std::min(text.find('\n', offset), text.size());
    out.put(text.substr(offset, end - offset));
  }
  out.flush();
  if (!out.ok()) {
    std::perror("fuzzy_match: writing stdout");
    return 1;
  }
  return 0;
}
