// fuzzy_match: the sequence fuzzy matcher on the command line, for trying queries and for
// timing it against other matchers as a whole process.
//
//   fuzzy_match [--threads N] QUERY < candidates     matching lines, best first
//   fuzzy_match --generate COUNT [SEED]              application-like names, one a line
//
// Best first means: more matched units, then a longer anchor, then an earlier start, then
// a shorter line, then input order.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/app_names.h"
#include "orblib/utils/sequence_tools/seq_fuzzy_matcher.h"

namespace {

namespace st = orblib::sequence_tools;

struct Hit {
  uint32_t line;
  uint16_t units;
  uint16_t anchor;
  uint32_t first;
  uint32_t len;
};

bool better(const Hit& a, const Hit& b) {
  if (a.units != b.units) return a.units > b.units;
  if (a.anchor != b.anchor) return a.anchor > b.anchor;
  if (a.first != b.first) return a.first < b.first;
  if (a.len != b.len) return a.len < b.len;
  return a.line < b.line;
}

std::string read_all(int fd) {
  std::string data;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    data.append(buf.data(), static_cast<size_t>(n));
  }
  return data;
}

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
  uint64_t threads = std::max(1u, std::thread::hardware_concurrency());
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
  const std::string input = read_all(STDIN_FILENO);
  std::vector<std::string_view> lines;
  for (size_t p = 0; p < input.size();) {
    size_t e = input.find('\n', p);
    if (e == std::string::npos) e = input.size();
    lines.push_back(std::string_view(input).substr(p, e - p));
    p = e + 1;
  }
  if (lines.size() > UINT32_MAX) {
    std::fputs("fuzzy_match: too many lines\n", stderr);
    return 1;
  }

  threads = std::min<uint64_t>(threads, std::max<size_t>(1, lines.size() / 4096));
  std::vector<std::vector<Hit>> hits(threads);
  auto work = [&](size_t t, st::SeqFuzzyMatcher& m) {
    const size_t from = lines.size() * t / threads, to = lines.size() * (t + 1) / threads;
    for (size_t i = from; i < to; ++i) {
      const st::SeqMatchStats s = m.run(lines[i]);
      if (s.status != st::SeqMatchStatus::kMatch) continue;
      hits[t].push_back(Hit{static_cast<uint32_t>(i), s.best_units, s.best_anchor_len,
                            s.first_target_pos, static_cast<uint32_t>(std::min<uint64_t>(s.target_len, UINT32_MAX))});
    }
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

  std::vector<Hit> all;
  for (auto& h : hits) all.insert(all.end(), h.begin(), h.end());
  std::sort(all.begin(), all.end(), better);
  std::string out;
  for (const Hit& h : all) {
    out += lines[h.line];
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
