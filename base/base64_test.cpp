/*
 * Checks Base64 both ways: generated bytes must survive an encode and decode round trip, and a
 * table of fixed texts must decode to a given result or fail with an exact message.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace corvanta {
namespace {

TEST(Base64, DecodesWhatItEncodes) {
  std::string all;
  // Steps of 7, an odd number, reach every byte value within 256 steps. The 770 bytes leave two
  // over after the last full group of three, so the long input needs padding too.
  for (int i = 0; i < 256 * 3 + 2; ++i) all += static_cast<char>(i * 7);
  for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(3), all.size()}) {
    std::string bytes = all.substr(0, n);
    auto back = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, bytes) << n;
  }
}

TEST(Base64, LineBreaksAndFaults) {
  struct Case {
    std::string text, want, error;
  };
  for (const auto& c : std::vector<Case>{
           {"aGk=", "hi", ""},
           {"aGk=\r\n", "hi", ""},
           {"aG\nk=", "hi", ""},
           {"aGVs\nbG8=", "hello", ""},
           {"aGk", "", "illegal base64 data at input byte 3"},
           {"aG!=", "", "illegal base64 data at input byte 2"},
           {"a===", "", "illegal base64 data at input byte 1"},
           {"aGk=aGk=", "", "illegal base64 data at input byte 3"},
           {"aGVsbG8*", "", "illegal base64 data at input byte 7"},
       }) {
    auto got = base64_decode(c.text);
    // An empty error text marks a row that must decode.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace corvanta
