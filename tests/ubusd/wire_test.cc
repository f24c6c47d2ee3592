// The daemon's blob reading: bounds and type checks on hostile input.
#include <gtest/gtest.h>

#include "wire.h"

#include "bus_harness.h"

namespace {

using bustest::bytes;
using bustest::from_hex;

// Feeds hand-written bytes to the daemon's blob readers, with no daemon running. One table asks
// whether a single attribute is well formed, once with a name required and once without. The walk
// tests check that iteration ends at the first attribute whose length cannot be right, and the
// last test checks how a message body is sorted into a table by attribute id. The bus harness only
// supplies the byte helpers.
struct blobmsg_case {
  const char *what;
  const char *hex;
  // The two results differ only for an attribute with an empty name and for one without the
  // extended flag; both pass only when no name is required.
  bool valid_named;
  bool valid_unnamed;
};

// Examples taken from encodings of the reference library, and broken ones.
const blobmsg_case BLOBMSG_CASES[] = {
    {"string", "83000012 00036d73 67000000 68656c6c 6f000000", true, true},
    {"u32", "8500000c 00016100 00000007", true, true},
    {"bool", "8700000d 0004626f 6f6c0000 01000000", true, true},
    {"u16", "8600000a 00017800 12340000", true, true},
    {"u64", "84000010 00017800 01020304 05060708", true, true},
    {"double", "88000010 00017800 3ff00000 00000000", true, true},
    {"long double", "88000014 00017800 3ff00000 00000000 00000000", true, true},
    {"empty name, empty string", "83000009 00000000 00000000", false, true},
    {"unspec", "80000008 00016e00", true, true},
    {"table", "82000014 00017400 8500000c 00017800 00000001", true, true},
    {"table with bad child (not checked)", "82000010 00017400 85000008 00000000", true, true},
    {"not extended", "03000008 61000000", false, true},
    {"string without NUL", "83000009 00016100 61000000", false, false},
    {"short u32", "8500000a 00016100 0000", false, false},
    {"long u8", "8700000a 00016100 0101", false, false},
    {"short double", "8800000c 00016100 3ff00000", false, false},
    {"type 9", "89000008 00016100", false, false},
    {"name without NUL", "82000008 00036162", false, false},
    {"name past the end", "82000008 00106100", false, false},
    {"no name header", "82000005 00", false, false},
};

TEST(Blobmsg, AttributeChecks) {
  for (const blobmsg_case &c : BLOBMSG_CASES) {
    bytes b = from_hex(c.hex);
    // Pads with zeros to a multiple of four, as on the wire: five bytes become eight. The validity
    // check can then look at padding without leaving the buffer.
    b.resize((b.size() + 3) & ~size_t{3}, 0);
    ubusd::attr a{b.data()};
    // blobmsg_attr_valid() is given no buffer size and has to rely on the attribute's own length,
    // so that length must be known to fit before it is called.
    ASSERT_LE(a.raw_len(), b.size()) << c.what;
    EXPECT_EQ(ubusd::blobmsg_attr_valid(a, true), c.valid_named) << c.what;
    EXPECT_EQ(ubusd::blobmsg_attr_valid(a, false), c.valid_unnamed) << c.what;
  }
}

std::vector<uint32_t> walk(const bytes &b) {
  std::vector<uint32_t> lens;
  // Records the unpadded lengths; returning true asks for the next attribute, so the walk ends
  // only where the reader itself stops.
  ubusd::for_each_attr(b.data(), b.size(), [&](ubusd::attr a) {
    lens.push_back(a.raw_len());
    return true;
  });
  return lens;
}

TEST(Blob, WalkStopsAtLies) {
  struct walk_case {
    const char *hex;
    std::vector<uint32_t> lens;
  };
  const walk_case cases[] = {
      {"", {}},
      {"000000", {}},
      {"03000004 03000005 61000000 03000008 00000000", {4, 5, 8}},
      {"03000004 03000003 03000004", {4}},     // below its own header
      {"03000004 03000009 61626300 00", {4}},  // padded length past the end
      {"03000004 03ffffff 00000000", {4}},     // far past the end
      {"03000004 03000000", {4}},              // zero length
  };
  // In the third case the attribute of length 5 takes up 8 bytes, so the walk covers 4 + 8 + 8 =
  // 20. In the fifth, 9 bytes after the first 4 would just fit the 13 given, but padded to 12 they
  // do not, and the walk stops.
  for (const walk_case &c : cases) EXPECT_EQ(walk(from_hex(c.hex)), c.lens) << c.hex;
}

TEST(Blob, BodyParseKeepsLastAndDropsMistyped) {
  bytes f =
      bustest::frame(4, 1, 0,
                     bustest::cat({bustest::attr_u32(3, 1), bustest::attr_u32(3, 2), bustest::attr(5, {1, 2}),
                                   bustest::attr(2, {'a', 'b'}), bustest::attr(4, {'m', 0}), bustest::attr(40, {})}));
  // Attribute 3 comes twice, and the later value 2 wins. Two bytes are too few for a 32-bit value
  // and "ab" lacks its closing NUL, so both of those entries stay empty. Attribute 40 has no
  // expectation of its own; it only must not disturb the others.
  ubusd::attr_table tb = ubusd::parse_body(f.data(), f.size());
  ASSERT_TRUE(tb[ubusd::ATTR_OBJID]);
  EXPECT_EQ(ubusd::attr_u32(tb[ubusd::ATTR_OBJID]), 2u);
  EXPECT_FALSE(tb[ubusd::ATTR_OBJTYPE]);
  EXPECT_FALSE(tb[ubusd::ATTR_OBJPATH]);
  ASSERT_TRUE(tb[ubusd::ATTR_METHOD]);
  EXPECT_EQ(ubusd::attr_string(tb[ubusd::ATTR_METHOD]), "m");
}

}  // namespace
