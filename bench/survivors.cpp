// skarvel_survivors <f32|f64> <centres.raw> <K> <D> <queries.raw> <N>
//
// Loads K x D centres and N x D queries (raw little-endian row-major arrays of the given
// element type), and prints how many centres the nearest-centre filter leaves for the
// exact recheck per query, as used by route and route_batch alike:
//
//   survivors mean=<float> max=<int> queries=<N> k=<K>
//
// A query that takes the exact scan (non-finite values, magnitudes outside the filter's
// range) counts all K centres.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "routing/cluster_backend.hpp"

namespace {

template <typename T>
bool read_raw(const char* path, std::uint64_t count, std::vector<T>& out) {
  out.resize(count);
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  const std::size_t got = count == 0 ? 0 : std::fread(out.data(), sizeof(T), count, f);
  std::fclose(f);
  return got == count;
}

template <typename T>
int run(const char* centres_path, std::int32_t k, std::int32_t d, const char* queries_path,
        std::int64_t n) {
  std::vector<T> centres, queries;
  if (!read_raw(centres_path, static_cast<std::uint64_t>(k) * d, centres) ||
      !read_raw(queries_path, static_cast<std::uint64_t>(n) * d, queries)) {
    std::fprintf(stderr, "skarvel_survivors: cannot read the arrays\n");
    return 1;
  }
  skarvel::CpuClusterBackendT<T> backend;
  backend.load_centroids(centres.data(), k, d);
  std::int64_t total = 0;
  std::int32_t most = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int32_t s = backend.count_survivors(queries.data() + i * d);
    total += s;
    if (s > most) most = s;
  }
  std::printf("survivors mean=%.3f max=%d queries=%lld k=%d\n",
              n > 0 ? static_cast<double>(total) / static_cast<double>(n) : 0.0, most,
              static_cast<long long>(n), k);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: skarvel_survivors <f32|f64> <centres.raw> <K> <D> <queries.raw> <N>\n");
    return 2;
  }
  const std::string kind = argv[1];
  const long k = std::strtol(argv[3], nullptr, 10);
  const long d = std::strtol(argv[4], nullptr, 10);
  const long long n = std::strtoll(argv[6], nullptr, 10);
  if (k < 0 || d < 0 || n < 0 || k > 2147483647 || d > 2147483647) {
    std::fprintf(stderr, "skarvel_survivors: bad sizes\n");
    return 2;
  }
  // Both checked against the 32-bit range above.
  const auto k32 = static_cast<std::int32_t>(k);
  const auto d32 = static_cast<std::int32_t>(d);
  if (kind == "f32") return run<float>(argv[2], k32, d32, argv[5], n);
  if (kind == "f64") return run<double>(argv[2], k32, d32, argv[5], n);
  std::fprintf(stderr, "skarvel_survivors: element type must be f32 or f64\n");
  return 2;
}
