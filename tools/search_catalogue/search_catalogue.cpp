// search_catalogue: prints the catalogue of the search benchmarks (bench/search_catalogue.h),
// one name per line, three names per app in app order.
//
//   search_catalogue [APPS [SEED]]     (default: 5000 apps, the benchmarks' seed)
#include "bench/search_catalogue.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  char* end = nullptr;
  const unsigned long long apps = argc > 1 ? std::strtoull(argv[1], &end, 10) : 5000;
  if (argc > 1 && (*end != '\0' || apps == 0 || apps > 10'000'000)) {
    std::fprintf(stderr, "usage: search_catalogue [APPS [SEED]]\n");
    return 2;
  }
  const unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20250601;
  for (const std::string& name : bench::catalogue_names(bench::make_search_catalogue(apps, seed)))
    std::printf("%s\n", name.c_str());
  return 0;
}
