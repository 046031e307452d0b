// MessagePack checkpoints: the exact bytes written, what the reader accepts and
// refuses (and in which order), and inputs that declare more than they hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <msgpack.hpp>
#include <string>
#include <vector>

#include "samples.hpp"

namespace skarvel {
namespace {

using namespace skarvel::testing;

// Turns spaced hex digits into raw bytes, so "cd 01 2c" gives three bytes. Blanks are skipped one
// at a time and then two characters are read together, so the digits of a byte must stand side by
// side and their number must be even. The result is a std::string because the bytes may include
// zeros.
std::string hex(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0';) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

// A key (or short text) as fixstr: header byte then the text.
std::string s(const std::string& key) {
  // The fixstr header keeps the length in its low five bits, so this holds for texts of up to 31
  // bytes only: "version" has 7, giving a7. A longer key would spill into the bits that mark the
  // type.
  return std::string(1, static_cast<char>(0xa0 | key.size())) + key;
}

// The reference layout of minimal_checkpoint(), entry by entry.
std::string reference_bytes(bool float64) {
  // Map and array headers count entries, not bytes: 87 opens a root map of seven entries, and 91
  // 84 an array holding one map of four. Adding or dropping an entry here means changing the
  // header in front of it. MessagePack numbers are big-endian (1.0f is ca 3f 80 00 00), but the
  // centre block is raw little-endian data, where the same 1.0f reads 00 00 80 3f and is followed
  // by -2.0. The block takes 8 bytes as float32 and 16 as float64.
  return hex("87") + s("version") + s("2.0") + s("embedding") + hex("83") + s("model") + s("m") +
         s("dtype") + s(float64 ? "float64" : "float32") + s("trust_remote_code") + hex("c2") +
         s("clustering") + hex("86") + s("n_clusters") + hex("01") + s("random_state") + hex("2a") +
         s("max_iter") + hex("cd 01 2c") + s("n_init") + hex("0a") + s("algorithm") + s("lloyd") +
         s("normalization") + s("l2") + s("routing") + hex("82") + s("cost_bias_min") +
         hex("ca 00 00 00 00") + s("cost_bias_max") + hex("ca 3f 80 00 00") + s("models") +
         hex("91 84") + s("model_id") + s("a") + s("cost_per_1m_input_tokens") +
         hex("ca 3f c0 00 00") + s("cost_per_1m_output_tokens") + hex("ca 40 00 00 00") +
         s("error_rates") + hex("91 ca 3e 80 00 00") + s("cluster_centers") + hex("83") +
         s("rows") + hex("01") + s("cols") + hex("02") + s("data") +
         (float64 ? hex("c4 10 00 00 00 00 00 00 f0 3f 00 00 00 00 00 00 00 c0")
                  : hex("c4 08 00 00 80 3f 00 00 00 c0")) +
         s("metrics") + hex("80");
}

// Compares the whole output, so entry order and the chosen integer and float forms count as much
// as the values.
TEST(MsgpackReference, WritesExactBytes) {
  // Pins the length of the handwritten reference independently of the writer. The float64 variant
  // is 8 bytes longer, since only the two centre values grow and both dtype names have seven
  // letters.
  EXPECT_EQ(reference_bytes(false).size(), 355u);
  EXPECT_EQ(minimal_checkpoint(false).to_msgpack_bytes(), reference_bytes(false));
  EXPECT_EQ(minimal_checkpoint(true).to_msgpack_bytes(), reference_bytes(true));
}

TEST(MsgpackReference, ReadsBackWithOrWithoutTrailingBytes) {
  for (bool float64 : {false, true}) {
    // The reader stops after the first complete object, so even a byte that is invalid in
    // MessagePack (c1) or an array header without its element (91) may follow. The single zero
    // byte is built with a count because a literal would end at that zero and yield an empty
    // string.
    for (const std::string& tail :
         {std::string(), std::string(1, '\0'), std::string("\xc1 garbage"), std::string("\x91")}) {
      SCOPED_TRACE(::testing::Message() << "float64=" << float64 << " tail bytes=" << tail.size());
      expect_same(SkarvelCheckpoint::from_msgpack_bytes(reference_bytes(float64) + tail),
                  minimal_checkpoint(float64));
    }
  }
}

struct RoundTrip {
  bool float64;
  bool metrics;
};

class MsgpackRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Compares the fields first and then packs the restored checkpoint again. Equal bytes also catch a
// loss in anything that is written but that the field comparison might not look at.
TEST_P(MsgpackRoundTrip, RestoresEveryFieldExactly) {
  const SkarvelCheckpoint cp = rich_checkpoint(GetParam().float64, GetParam().metrics);
  const std::string bytes = cp.to_msgpack_bytes();
  const SkarvelCheckpoint back = SkarvelCheckpoint::from_msgpack_bytes(bytes);
  expect_same(cp, back);
  EXPECT_EQ(back.to_msgpack_bytes(), bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, MsgpackRoundTrip,
                         ::testing::Values(RoundTrip{false, false}, RoundTrip{false, true},
                                           RoundTrip{true, false}, RoundTrip{true, true}),
                         RoundTripName());

// The bytes that follow `key` (as fixstr) in `bytes`, `count` of them.
std::string after_key(const std::string& bytes, const std::string& key, std::size_t count) {
  // Searching with the fixstr header keeps a key from matching inside a longer one: "model" is
  // looked up as a5 plus its text, which cannot match "models" (a6) or "model_id" (a8). The first
  // hit counts. The extra 1 in the offset skips that header byte, and the placeholder text makes a
  // missing key readable in the failed comparison.
  const auto at = bytes.find(s(key));
  if (at == std::string::npos) return "<key missing>";
  return bytes.substr(at + key.size() + 1, count);
}

// An int32 and the bytes it must be written as, given as text for hex().
struct IntCase {
  std::int32_t value;
  const char* encoded;
};

class MsgpackIntEncoding : public ::testing::TestWithParam<IntCase> {};

// Reads one byte more than the integer needs and expects the header of the next key, "max_iter",
// there. For 128 that means cc 80 a8, which proves that the number ends where it should. The test
// therefore depends on max_iter being written directly after random_state.
TEST_P(MsgpackIntEncoding, ShortestForm) {
  SkarvelCheckpoint cp = minimal_checkpoint();
  cp.clustering.random_state = GetParam().value;
  const std::string expected = hex(GetParam().encoded);
  const std::string bytes = cp.to_msgpack_bytes();
  EXPECT_EQ(after_key(bytes, "random_state", expected.size() + 1),
            expected + s("max_iter").substr(0, 1));
  EXPECT_EQ(SkarvelCheckpoint::from_msgpack_bytes(bytes).clustering.random_state, GetParam().value);
}

// The values sit on both sides of each change of width: 127 and 128, 255 and 256, 65535 and 65536,
// and likewise -32 and -33, -128 and -129, -32768 and -32769. Non-negative values use the unsigned
// forms, so 128 is cc 80 and not a 16-bit signed number. Names go through a helper because a minus
// sign is not allowed in a test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, MsgpackIntEncoding,
    ::testing::Values(IntCase{0, "00"}, IntCase{127, "7f"}, IntCase{128, "cc 80"},
                      IntCase{255, "cc ff"}, IntCase{256, "cd 01 00"}, IntCase{300, "cd 01 2c"},
                      IntCase{65535, "cd ff ff"}, IntCase{65536, "ce 00 01 00 00"},
                      IntCase{2147483647, "ce 7f ff ff ff"}, IntCase{-1, "ff"}, IntCase{-32, "e0"},
                      IntCase{-33, "d0 df"}, IntCase{-128, "d0 80"}, IntCase{-129, "d1 ff 7f"},
                      IntCase{-32768, "d1 80 00"}, IntCase{-32769, "d2 ff ff 7f ff"},
                      IntCase{std::numeric_limits<std::int32_t>::min(), "d2 80 00 00 00"}),
    [](const auto& test) { return "int_" + test_support::number_name(test.param.value); });

// One edit to the minimal checkpoint, plus the bytes that must then directly follow `key` in the
// output.
struct HeaderCase {
  const char* label;
  std::function<void(SkarvelCheckpoint&)> set;
  const char* key;
  const char* header;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label. Without it,
// the parameter would be shown as a dump of the struct's bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.label; }

class MsgpackHeaders : public ::testing::TestWithParam<HeaderCase> {};

// Compares only as many bytes as the expected header has, so the content after it is not checked
// here.
TEST_P(MsgpackHeaders, SizeClasses) {
  SkarvelCheckpoint cp = minimal_checkpoint();
  GetParam().set(cp);
  const std::string header = hex(GetParam().header);
  EXPECT_EQ(after_key(cp.to_msgpack_bytes(), GetParam().key, header.size()), header);
}

// Sizes are picked around the points where a header grows. An array of 15 fits the one-byte form
// 9f, while 16 needs dc with a 16-bit count, and 300 is 01 2c. Matrix sizes count in bytes: 1x64
// floats make 256 bytes, hence c5 01 00, and 1x16384 make 65536. An empty matrix still writes a
// block, of length zero. The metrics map counts only the values that are set: 81 with just the
// inertia, 84 with all four.
INSTANTIATE_TEST_SUITE_P(
    Cases, MsgpackHeaders,
    ::testing::Values(
        HeaderCase{"array_15", [](auto& cp) { cp.models[0].error_rates.assign(15, 0.5f); },
                   "error_rates", "9f"},
        HeaderCase{"array_16", [](auto& cp) { cp.models[0].error_rates.assign(16, 0.5f); },
                   "error_rates", "dc 00 10"},
        HeaderCase{"array_300", [](auto& cp) { cp.models[0].error_rates.assign(300, 0.5f); },
                   "error_rates", "dc 01 2c"},
        HeaderCase{"array_65536", [](auto& cp) { cp.models[0].error_rates.assign(65536, 0.5f); },
                   "error_rates", "dd 00 01 00 00"},
        HeaderCase{"str_31", [](auto& cp) { cp.models[0].model_id.assign(31, 'x'); }, "model_id",
                   "bf"},
        HeaderCase{"str_40", [](auto& cp) { cp.models[0].model_id.assign(40, 'x'); }, "model_id",
                   "d9 28"},
        HeaderCase{"str_256", [](auto& cp) { cp.models[0].model_id.assign(256, 'x'); }, "model_id",
                   "da 01 00"},
        HeaderCase{"str_65536", [](auto& cp) { cp.models[0].model_id.assign(65536, 'x'); },
                   "model_id", "db 00 01 00 00"},
        HeaderCase{"bin_256", [](auto& cp) { cp.cluster_centers = Matrix<float>(1, 64); }, "data",
                   "c5 01 00"},
        HeaderCase{"bin_65536", [](auto& cp) { cp.cluster_centers = Matrix<float>(1, 16384); },
                   "data", "c6 00 01 00 00"},
        HeaderCase{"empty_bin", [](auto& cp) { cp.cluster_centers = Matrix<float>(); }, "data",
                   "c4 00"},
        HeaderCase{"only_inertia", [](auto& cp) { cp.metrics.inertia = 0.5f; }, "metrics", "81 a7"},
        HeaderCase{"all_metrics",
                   [](auto& cp) { cp.metrics = {5, std::vector<std::int32_t>{5}, 0.5f, 0.5f}; },
                   "metrics", "84 a9 6e 5f 73 61 6d 70 6c 65 73 05 ad"}),
    [](const auto& test) { return std::string(test.param.label); });

// The reference document as an editable tree: tests change, add or remove single
// entries and pack the result again.
class Doc {
 public:
  explicit Doc(bool float64 = false) {
    const std::string bytes = reference_bytes(float64);
    root_ = msgpack::unpack(zone_, bytes.data(), bytes.size());
  }

  // `path` names map keys separated by '/'; "models/0/..." enters the first model.
  void set(const std::string& path, const msgpack::object& value) { put(path, value, false); }
  // Adds another entry with the same key at the end of the map (a duplicate).
  void add(const std::string& path, const msgpack::object& value) { put(path, value, true); }
  // Moves the entries to keep to the front of the same array, in their old order, and then
  // shortens the map. Duplicates of the key all go. Keys are read as text, so a map holding
  // another kind of key makes the conversion throw.
  void erase(const std::string& path) {
    auto [map, key] = parent_of(path);
    msgpack::object_kv* kv = map->via.map.ptr;
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < map->via.map.size; ++i) {
      if (kv[i].key.as<std::string>() != key) kv[kept++] = kv[i];
    }
    // Must come before the new size is stored, as it compares against the old one. It turns a
    // misspelt path into a failure instead of a test that silently changes nothing.
    EXPECT_LT(kept, map->via.map.size) << "nothing to erase at " << path;
    map->via.map.size = kept;
  }

  // The characters are placed in zone_, so the object stays usable after `value` is gone, but only
  // as long as this Doc lives.
  msgpack::object text(const std::string& value) { return msgpack::object(value, zone_); }
  msgpack::object bin(const std::string& bytes) {
    msgpack::object o;
    o.type = msgpack::type::BIN;
    // The object stores just a pointer, so the bytes need a home in the zone. The spare byte keeps
    // the request above zero for an empty block; the recorded size stays the true one.
    char* copy = static_cast<char*>(zone_.allocate_no_align(bytes.size() + 1));
    std::memcpy(copy, bytes.data(), bytes.size());
    o.via.bin.ptr = copy;
    o.via.bin.size = static_cast<std::uint32_t>(bytes.size());
    return o;
  }
  msgpack::object nil() const { return msgpack::object(); }
  // Copies the item objects, not what they point to, so nested texts, blocks and maps must come
  // from the same Doc. As in bin(), the extra slot avoids a request for zero bytes when `items` is
  // empty.
  msgpack::object array(const std::vector<msgpack::object>& items) {
    msgpack::object o;
    o.type = msgpack::type::ARRAY;
    o.via.array.size = static_cast<std::uint32_t>(items.size());
    o.via.array.ptr = static_cast<msgpack::object*>(
        zone_.allocate_align(sizeof(msgpack::object) * (items.size() + 1)));
    for (std::size_t i = 0; i < items.size(); ++i) o.via.array.ptr[i] = items[i];
    return o;
  }
  // A map whose only entry has the key `key` (any object, not just a text).
  msgpack::object map_with_key(const msgpack::object& key, const msgpack::object& value) {
    // Built by hand because put() makes its keys with text() and so cannot produce an integer key.
    msgpack::object o;
    o.type = msgpack::type::MAP;
    o.via.map.size = 1;
    o.via.map.ptr =
        static_cast<msgpack::object_kv*>(zone_.allocate_align(sizeof(msgpack::object_kv)));
    o.via.map.ptr[0] = {key, value};
    return o;
  }

  std::string bytes() const {
    msgpack::sbuffer buffer;
    msgpack::pack(buffer, root_);
    return std::string(buffer.data(), buffer.size());
  }

 private:
  // Takes one step down the tree. Under an array the key is parsed as an index and must name an
  // existing element; any other parent is treated as a map, where the first matching entry wins.
  // For an unknown key the failure is recorded and the parent returned, so that callers still get
  // a usable pointer.
  msgpack::object* child(msgpack::object* parent, const std::string& key) {
    if (parent->type == msgpack::type::ARRAY) return &parent->via.array.ptr[std::stoul(key)];
    for (std::uint32_t i = 0; i < parent->via.map.size; ++i) {
      if (parent->via.map.ptr[i].key.as<std::string>() == key) return &parent->via.map.ptr[i].val;
    }
    ADD_FAILURE() << "no key " << key;
    return parent;
  }

  // Walks all parts of the path but the last and returns the node reached together with that last
  // part. "models/0/error_rates" steps through "models" and "0" and returns the first model with
  // "error_rates"; "metrics" has no slash and returns the root. Look the node up anew for each
  // edit, because put() may move a map's entries to a new array.
  std::pair<msgpack::object*, std::string> parent_of(const std::string& path) {
    msgpack::object* node = &root_;
    std::size_t start = 0;
    for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos;
         start = slash + 1) {
      node = child(node, path.substr(start, slash - start));
    }
    return {node, path.substr(start)};
  }

  // Replaces the value of the first entry with this key, which keeps its place in the map. If
  // there is none, or a duplicate is wanted, the entry goes to the end. So set() on an unknown
  // last key adds it, as the case with "extra" needs, while unknown keys earlier in the path are
  // failures.
  void put(const std::string& path, const msgpack::object& value, bool duplicate) {
    auto [map, key] = parent_of(path);
    if (!duplicate) {
      for (std::uint32_t i = 0; i < map->via.map.size; ++i) {
        if (map->via.map.ptr[i].key.as<std::string>() == key) {
          map->via.map.ptr[i].val = value;
          return;
        }
      }
    }
    // The entry array has no spare room, so adding one means copying all n entries to a new array
    // of n + 1. The old array is not released on its own; it stays in the zone until the Doc ends.
    const std::uint32_t n = map->via.map.size;
    auto* grown = static_cast<msgpack::object_kv*>(
        zone_.allocate_align(sizeof(msgpack::object_kv) * (n + 1)));
    std::copy(map->via.map.ptr, map->via.map.ptr + n, grown);
    grown[n] = {text(key), value};
    map->via.map.ptr = grown;
    map->via.map.size = n + 1;
  }

  // Owns the memory behind root_ and behind the objects made by text(), bin(), array() and
  // map_with_key(). Those hold plain pointers into it, so none of them may outlive the Doc.
  msgpack::zone zone_;
  msgpack::object root_;
};

// The input is a function so that it is built while the test runs. Editing a Doc can record
// failures, which belong to a running test and not to the set-up of the parameter list.
struct ReadFailure {
  const char* label;
  std::function<std::string()> input;
  Kind kind;
  const char* message;
};

void PrintTo(const ReadFailure& c, std::ostream* os) { *os << c.label; }

class MsgpackReadFailure : public ::testing::TestWithParam<ReadFailure> {};

TEST_P(MsgpackReadFailure, ReportsFirstProblemInReadingOrder) {
  // Built outside failure_of(), so an exception from preparing the input cannot pass for one from
  // the reader.
  const std::string bytes = GetParam().input();
  EXPECT_EQ(failure_of([&] { SkarvelCheckpoint::from_msgpack_bytes(bytes); }, GetParam().kind),
            GetParam().message);
}

// Builds the input from an edited reference document.
std::function<std::string()> edit(std::function<void(Doc&)> change, bool float64 = false) {
  // Captures by value because the returned function runs long after edit() has ended. Each call
  // starts from a fresh reference document, so no edit leaks into another case.
  return [=] {
    Doc doc(float64);
    change(doc);
    return doc.bytes();
  };
}

// For inputs that are no valid document and so cannot come from a Doc. Bytes containing zeros
// should be passed through hex(), since a plain literal would be cut at the first zero.
std::function<std::string()> raw(std::string bytes) {
  return [=] { return bytes; };
}

// The centres of a 2x3 float32 checkpoint with a data block of `bytes` bytes.
void two_by_three(Doc& d, std::size_t bytes) {
  // n_clusters is raised together with rows so that the two agree and only the block size can be
  // wrong. A full float32 block is 2 * 3 * 4 = 24 bytes.
  d.set("clustering/n_clusters", msgpack::object(2));
  d.set("cluster_centers/rows", msgpack::object(2));
  d.set("cluster_centers/cols", msgpack::object(3));
  d.set("cluster_centers/data", d.bin(std::string(bytes, '\0')));
}

// These three texts name no field, so a case expecting one of them shows the kind of failure but
// not which entry caused it.
constexpr const char* kBadCast = "bad cast";
constexpr const char* kNoKey = "invalid map<K, T> key";
constexpr const char* kInsufficient = "insufficient bytes";

// Several inputs have more than one problem, and the expected message then fixes which check runs
// first. Reordering checks in the reader can break such cases even if every input is still
// refused. In "huge_array_then_bad_byte" the header declares 4294967295 elements but only 01 and
// c1 follow; "parse error" shows that the bytes present are parsed before the shortage is
// reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, MsgpackReadFailure,
    ::testing::Values(
        // Decoding.
        ReadFailure{"empty", raw(""), Kind::kRuntime, kInsufficient},
        ReadFailure{"truncated", [] { return reference_bytes(false).substr(0, 200); },
                    Kind::kRuntime, kInsufficient},
        ReadFailure{"never_used_byte", raw("\xc1"), Kind::kRuntime, "parse error"},
        // Hostile headers: 4 billion elements declared in 5 bytes; refused at once
        // instead of reserving room for them first.
        ReadFailure{"huge_array", raw(hex("dd ff ff ff ff")), Kind::kRuntime, kInsufficient},
        ReadFailure{"huge_map", raw(hex("df ff ff ff ff")), Kind::kRuntime, kInsufficient},
        ReadFailure{"huge_map_inside", raw(hex("81 a1 78 df ff ff ff ff 01 02")), Kind::kRuntime,
                    kInsufficient},
        ReadFailure{"huge_bin", raw(hex("c6 ff ff ff ff 00 00")), Kind::kRuntime, kInsufficient},
        ReadFailure{"huge_str", raw(hex("db ff ff ff ff 61")), Kind::kRuntime, kInsufficient},
        ReadFailure{"huge_array_then_bad_byte", raw(hex("dd ff ff ff ff 01 c1")), Kind::kRuntime,
                    "parse error"},
        // Types.
        ReadFailure{"root_array", raw(hex("91 01")), Kind::kBadCast, kBadCast},
        ReadFailure{"models_map", edit([](Doc& d) {
                      d.set("models", d.map_with_key(d.text("a"), msgpack::object(1)));
                    }),
                    Kind::kBadCast, kBadCast},
        ReadFailure{"model_not_map",
                    edit([](Doc& d) { d.set("models", d.array({msgpack::object(1)})); }),
                    Kind::kBadCast, kBadCast},
        ReadFailure{"version_nil", edit([](Doc& d) { d.set("version", d.nil()); }), Kind::kBadCast,
                    kBadCast},
        ReadFailure{"n_clusters_float",
                    edit([](Doc& d) { d.set("clustering/n_clusters", msgpack::object(3.0)); }),
                    Kind::kBadCast, kBadCast},
        ReadFailure{"n_clusters_above_int32", edit([](Doc& d) {
                      // One above the largest int32. It fits 32 unsigned bits, so the reader has
                      // to check the range and not let it wrap to a negative count.
                      d.set("clustering/n_clusters", msgpack::object(std::uint32_t{2147483648u}));
                    }),
                    Kind::kBadCast, kBadCast},
        ReadFailure{"max_iter_below_int32", edit([](Doc& d) {
                      // One below the smallest int32, which takes a 64-bit integer to write.
                      d.set("clustering/max_iter", msgpack::object(std::int64_t{-2147483649LL}));
                    }),
                    Kind::kBadCast, kBadCast},
        ReadFailure{"trust_remote_code_integer",
                    edit([](Doc& d) { d.set("embedding/trust_remote_code", msgpack::object(1)); }),
                    Kind::kBadCast, kBadCast},
        ReadFailure{"cost_text",
                    edit([](Doc& d) { d.set("models/0/cost_per_1m_input_tokens", d.text("1")); }),
                    Kind::kBadCast, kBadCast},
        ReadFailure{"error_rate_bool", edit([](Doc& d) {
                      d.set("models/0/error_rates", d.array({msgpack::object(true)}));
                    }),
                    Kind::kBadCast, kBadCast},
        ReadFailure{"integer_key_in_read_map", edit([](Doc& d) {
                      // The map type is right here; only its key is not text. In a map that is
                      // read this is an error, while the same kind of key under an unread entry is
                      // accepted further down.
                      d.set("metrics", d.map_with_key(msgpack::object(1), msgpack::object(1)));
                    }),
                    Kind::kBadCast, kBadCast},
        ReadFailure{"metrics_array", edit([](Doc& d) { d.set("metrics", d.array({})); }),
                    Kind::kBadCast, kBadCast},
        // Missing keys, in reading order.
        ReadFailure{"no_embedding", edit([](Doc& d) { d.erase("embedding"); }), Kind::kOutOfRange,
                    kNoKey},
        ReadFailure{"no_model", edit([](Doc& d) { d.erase("embedding/model"); }), Kind::kOutOfRange,
                    kNoKey},
        ReadFailure{"no_error_rates", edit([](Doc& d) { d.erase("models/0/error_rates"); }),
                    Kind::kOutOfRange, kNoKey},
        ReadFailure{"no_models_nor_centres", edit([](Doc& d) {
                      // Missing centres alone give an invalid-argument error with its own text.
                      // The out-of-range error expected here shows that models is looked up first.
                      d.erase("models");
                      d.erase("cluster_centers");
                    }),
                    Kind::kOutOfRange, kNoKey},
        ReadFailure{"no_centres", edit([](Doc& d) { d.erase("cluster_centers"); }),
                    Kind::kInvalidArgument, "Missing required field: cluster_centers"},
        // Centres.
        ReadFailure{"centres_not_map", edit([](Doc& d) { d.set("cluster_centers", d.array({})); }),
                    Kind::kBadCast, kBadCast},
        ReadFailure{"no_data", edit([](Doc& d) { d.erase("cluster_centers/data"); }),
                    Kind::kInvalidArgument,
                    "cluster_centers must contain rows, cols, and data fields"},
        ReadFailure{"rows_text_and_data_text", edit([](Doc& d) {
                      // Text in data alone is answered with "must be BIN type". Getting a bad cast
                      // instead shows that rows is converted before the type of data is examined.
                      d.set("cluster_centers/rows", d.text("1"));
                      d.set("cluster_centers/data", d.text("12345678"));
                    }),
                    Kind::kBadCast, kBadCast},
        ReadFailure{"rows_zero", edit([](Doc& d) {
                      // n_clusters is still 1, so zero rows would also fail the comparison with
                      // it. The expected message puts the check for positive dimensions first.
                      d.set("cluster_centers/rows", msgpack::object(0));
                      d.set("cluster_centers/cols", msgpack::object(5));
                    }),
                    Kind::kInvalidArgument,
                    "cluster_centers dimensions must be positive: rows=0, cols=5"},
        ReadFailure{"cols_negative",
                    edit([](Doc& d) { d.set("cluster_centers/cols", msgpack::object(-1)); }),
                    Kind::kInvalidArgument,
                    "cluster_centers dimensions must be positive: rows=1, cols=-1"},
        ReadFailure{"rows_not_n_clusters", edit([](Doc& d) {
                      // The block keeps its 8 bytes although 3x2 floats would need 24, so the row
                      // count is compared before the block size.
                      d.set("clustering/n_clusters", msgpack::object(4));
                      d.set("cluster_centers/rows", msgpack::object(3));
                    }),
                    Kind::kInvalidArgument,
                    "cluster_centers rows (3) does not match n_clusters (4)"},
        ReadFailure{"n_clusters_zero", edit([](Doc& d) {
                      // A zero n_clusters gets no message of its own; it is compared with rows
                      // like any other value.
                      d.set("clustering/n_clusters", msgpack::object(0));
                      d.set("cluster_centers/rows", msgpack::object(3));
                    }),
                    Kind::kInvalidArgument,
                    "cluster_centers rows (3) does not match n_clusters (0)"},
        ReadFailure{"data_text",
                    edit([](Doc& d) { d.set("cluster_centers/data", d.text("12345678")); }),
                    Kind::kInvalidArgument, "cluster_centers data must be BIN type"},
        ReadFailure{"data_short", edit([](Doc& d) { two_by_three(d, 23); }), Kind::kInvalidArgument,
                    "cluster_centers data size mismatch: expected 24 bytes, got 23"},
        ReadFailure{"float32_block_under_float64", edit([](Doc& d) {
                      // The 24 bytes are exactly right for 2x3 floats. Changing only the dtype
                      // doubles the expected size to 2 * 3 * 8 = 48, so the declared dtype decides
                      // the element size.
                      two_by_three(d, 24);
                      d.set("embedding/dtype", d.text("float64"));
                    }),
                    Kind::kInvalidArgument,
                    "cluster_centers data size mismatch: expected 48 bytes, got 24"},
        ReadFailure{"dimensions_too_large",
                    edit(
                        [](Doc& d) {
                          // 2147483647 squared is 4611686014132420609. Times 8 bytes that exceeds
                          // the 64-bit maximum of 18446744073709551615, which is why this case
                          // starts from the float64 reference.
                          d.set("clustering/n_clusters", msgpack::object(2147483647));
                          d.set("cluster_centers/rows", msgpack::object(2147483647));
                          d.set("cluster_centers/cols", msgpack::object(2147483647));
                        },
                        true),
                    Kind::kInvalidArgument,
                    "cluster_centers dimensions too large: 2147483647x2147483647 would overflow"},
        ReadFailure{
            "large_float32_dimensions_mismatch", edit([](Doc& d) {
              // The same dimensions at 4 bytes each give 18446744056529682436, which still fits 64
              // bits. No overflow is reported, and the plain comparison with the 8 bytes present
              // refuses the input.
              d.set("clustering/n_clusters", msgpack::object(2147483647));
              d.set("cluster_centers/rows", msgpack::object(2147483647));
              d.set("cluster_centers/cols", msgpack::object(2147483647));
            }),
            Kind::kInvalidArgument,
            "cluster_centers data size mismatch: expected 18446744056529682436 bytes, got 8"}),
    [](const auto& test) { return std::string(test.param.label); });

// An edit to the reference document that must still be readable, and a look at the checkpoint that
// results.
struct Accepted {
  const char* label;
  std::function<void(Doc&)> change;
  std::function<void(const SkarvelCheckpoint&)> check;
};

void PrintTo(const Accepted& c, std::ostream* os) { *os << c.label; }

class MsgpackReadAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(MsgpackReadAccepts, Reads) {
  Doc doc;
  GetParam().change(doc);
  SkarvelCheckpoint cp;
  // Declared outside the macro so that the result is available afterwards. The fatal form stops
  // the test on an exception, so check() never sees a checkpoint that was not read.
  ASSERT_NO_THROW(cp = SkarvelCheckpoint::from_msgpack_bytes(doc.bytes()));
  GetParam().check(cp);
}

// These cases mark how lenient the reader is. Numbers may arrive as integers or doubles where a
// float is stored, and 0.1 is then rounded to the nearest float, 0.1f. With duplicate keys the
// last one counts, and entries the reader does not use may hold anything that decodes.
INSTANTIATE_TEST_SUITE_P(
    Cases, MsgpackReadAccepts,
    ::testing::Values(
        Accepted{"defaults",
                 [](Doc& d) {
                   // Removes the optional entries and still expects the minimal checkpoint, so the
                   // reader's defaults must equal the reference values: for example version "2.0",
                   // random_state 42, max_iter 300, n_init 10 and cost biases from 0 to 1.
                   // Changing a default on either side breaks this case.
                   d.erase("version");
                   d.erase("embedding/dtype");
                   d.erase("embedding/trust_remote_code");
                   for (const char* key :
                        {"random_state", "max_iter", "n_init", "algorithm", "normalization"}) {
                     d.erase(std::string("clustering/") + key);
                   }
                   d.erase("routing/cost_bias_min");
                   d.erase("routing/cost_bias_max");
                   d.erase("metrics");
                 },
                 [](const auto& cp) { expect_same(cp, minimal_checkpoint()); }},
        Accepted{"integer_for_float",
                 [](Doc& d) { d.set("routing/cost_bias_max", msgpack::object(1)); },
                 [](const auto& cp) { EXPECT_EQ(cp.routing.cost_bias_max, 1.0f); }},
        Accepted{"float64_for_float",
                 [](Doc& d) { d.set("models/0/cost_per_1m_input_tokens", msgpack::object(0.1)); },
                 [](const auto& cp) { EXPECT_EQ(cp.models[0].cost_per_1m_input_tokens, 0.1f); }},
        Accepted{"bin_for_text", [](Doc& d) { d.set("models/0/model_id", d.bin("x\xff")); },
                 [](const auto& cp) { EXPECT_EQ(cp.models[0].model_id, "x\xff"); }},
        Accepted{"later_duplicate_wins", [](Doc& d) { d.add("version", d.text("3.0")); },
                 [](const auto& cp) { EXPECT_EQ(cp.version, "3.0"); }},
        Accepted{"unknown_dtype_reads_as_float32",
                 [](Doc& d) { d.set("embedding/dtype", d.text("float16")); },
                 [](const auto& cp) {
                   // The 8-byte block is read as two floats under the unknown dtype; the refusal
                   // comes only when validate() is called.
                   EXPECT_TRUE(std::holds_alternative<Matrix<float>>(cp.cluster_centers));
                   EXPECT_THROW(cp.validate(), std::invalid_argument);
                 }},
        Accepted{"not_validated",
                 [](Doc& d) {
                   // An empty rate list and a negative cost come through as written. Reading
                   // checks types and the shape of the centres, not whether such values make
                   // sense.
                   d.set("models/0/error_rates", d.array({}));
                   d.set("models/0/cost_per_1m_input_tokens", msgpack::object(-1.0));
                 },
                 [](const auto& cp) { EXPECT_EQ(cp.models[0].cost_per_1m_input_tokens, -1.0f); }},
        Accepted{"unread_entries_unchecked",
                 [](Doc& d) { d.set("extra", d.map_with_key(msgpack::object(1), d.nil())); },
                 [](const auto& cp) { expect_same(cp, minimal_checkpoint()); }},
        Accepted{"no_models", [](Doc& d) { d.set("models", d.array({})); },
                 [](const auto& cp) { EXPECT_TRUE(cp.models.empty()); }}),
    [](const auto& test) { return std::string(test.param.label); });

TEST(MsgpackRead, AnyIntegerFormInRangeIsAccepted) {
  // Packing a tree normalises integers to their shortest form, so these are spliced
  // into the reference bytes directly.
  std::string bytes = reference_bytes(false);
  // Replaces a whole entry, key and value, so the same digits elsewhere are left alone. The new
  // value may be longer without touching any other byte, because map headers count entries. The
  // ASSERT leaves only this lambda, not the test.
  const auto splice = [&](const std::string& key, const char* from, const char* to) {
    const std::string old_entry = s(key) + hex(from);
    const auto at = bytes.find(old_entry);
    ASSERT_NE(at, std::string::npos) << key;
    bytes.replace(at, old_entry.size(), s(key) + hex(to));
  };
  splice("n_clusters", "01", "cf 00 00 00 00 00 00 00 01");                 // uint 64
  // Ends in fb with all higher bits set, which is -5 in two's complement. The width of the form
  // does not matter as long as the value fits an int32.
  splice("random_state", "2a", "d3 ff ff ff ff ff ff ff fb");               // int 64
  splice("n_init", "0a", "d0 0a");                                          // int 8, positive
  splice("cost_bias_max", "ca 3f 80 00 00", "cb 3f f0 00 00 00 00 00 00");  // float 64
  const SkarvelCheckpoint cp = SkarvelCheckpoint::from_msgpack_bytes(bytes);
  EXPECT_EQ(cp.clustering.n_clusters, 1);
  EXPECT_EQ(cp.clustering.random_state, -5);
  EXPECT_EQ(cp.clustering.n_init, 10);
  EXPECT_EQ(cp.routing.cost_bias_max, 1.0f);
}

TEST(MsgpackRead, MismatchedWriteIsCaughtOnRead) {
  // Written as is (the writer checks nothing), refused when read back.
  SkarvelCheckpoint cp = minimal_checkpoint();
  // The dtype claims doubles while the matrix holds floats, so 2 * 3 * 4 = 24 bytes are written
  // and 2 * 3 * 8 = 48 expected. n_clusters is set to 2 so that the row check does not fail.
  cp.embedding.dtype = "float64";
  cp.clustering.n_clusters = 2;
  cp.cluster_centers = Matrix<float>(2, 3);
  const std::string bytes = cp.to_msgpack_bytes();
  EXPECT_EQ(
      failure_of([&] { SkarvelCheckpoint::from_msgpack_bytes(bytes); }, Kind::kInvalidArgument),
      "cluster_centers data size mismatch: expected 48 bytes, got 24");
}

TEST(MsgpackWrite, BlockBeyondBin32IsRefused) {
  // Only rows and cols decide; no 4 GB matrix is needed to reach the limit.
  SkarvelCheckpoint cp = minimal_checkpoint();
  // Setting rows and cols directly leaves the matrix without any elements. It is therefore also
  // inconsistent, and the expected overflow error requires the size limit to be checked before the
  // element count.
  Matrix<float> m;
  m.rows = 1u << 16;
  m.cols = 1u << 14;  // 2^30 floats, 2^32 bytes: one byte past the bin 32 limit
  cp.cluster_centers = m;
  EXPECT_EQ(failure_of([&] { (void)cp.to_msgpack_bytes(); }, Kind::kOverflow),
            "Matrix data size exceeds uint32_t max for msgpack");
}

TEST(MsgpackWrite, HandBuiltInconsistentMatrixIsRefused) {
  // The float64 checkpoint is needed because std::get below throws unless the variant holds a
  // Matrix<double>. Written unchecked, the block would carry 16 bytes under dimensions that call
  // for 24.
  SkarvelCheckpoint cp = minimal_checkpoint(true);
  std::get<Matrix<double>>(cp.cluster_centers).cols = 3;  // 1x3 claimed, 2 elements held
  EXPECT_EQ(failure_of([&] { (void)cp.to_msgpack_bytes(); }, Kind::kInvalidArgument),
            "cluster_centers holds 2 elements but is 1x3");
}

TEST(Writers, ValuelessCentresReportBadVariantAccess) {
  SkarvelCheckpoint cp = minimal_checkpoint();
  try {
    // emplace destroys the old matrix before building the new one. The constructor then throws,
    // since 2^33 * 2^32 = 2^65 elements do not fit 64 bits, and the variant is left holding
    // nothing.
    cp.cluster_centers.emplace<0>(std::uint64_t(1) << 33, std::uint64_t(1) << 32);
  } catch (const std::overflow_error&) {
  }
  // The standard allows a variant to lose its value when emplace throws but does not demand it, so
  // the precondition is confirmed before the writers run.
  ASSERT_TRUE(cp.cluster_centers.valueless_by_exception());
  for (const auto& write : std::vector<std::function<void()>>{[&] { (void)cp.to_msgpack_bytes(); },
                                                              [&] { (void)cp.to_json_string(); }}) {
    try {
      write();
      // Reached only if the writer returns normally. An exception of another type is not caught
      // here and fails the test by itself.
      ADD_FAILURE() << "expected std::bad_variant_access";
    } catch (const std::bad_variant_access& e) {
      EXPECT_STREQ(e.what(), "bad variant access");
    }
  }
}

}  // namespace
}  // namespace skarvel
