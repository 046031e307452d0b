// Any byte string given to the MessagePack reader either fails with an exception or
// yields a checkpoint that the writer turns into bytes that read back to the same
// checkpoint, and that the writer then reproduces exactly.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "common/checkpoint_compare.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using skarvel::SkarvelCheckpoint;
  SkarvelCheckpoint cp;
  try {
    cp = SkarvelCheckpoint::from_msgpack_bytes(
        std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  const std::string bytes = cp.to_msgpack_bytes();
  const SkarvelCheckpoint again = SkarvelCheckpoint::from_msgpack_bytes(bytes);
  const std::string difference = skarvel::test_support::checkpoint_difference(cp, again);
  if (!difference.empty()) {
    std::fprintf(stderr, "round trip changed %s\n", difference.c_str());
    std::abort();
  }
  if (again.to_msgpack_bytes() != bytes) std::abort();
  return 0;
}
