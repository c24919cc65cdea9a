/*
 * Checks formatting and UTF-8 conversion by comparing whole strings, with malformed input expected
 * to come back as replacement characters.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace gavo {
namespace {

TEST(TextTest, SprintfGrowsPastItsSmallBuffer) {
  std::string big(5000, 'x');
  EXPECT_EQ(Sprintf("%s:%d", big.c_str(), 7), big + ":7");
}

TEST(TextTest, Utf8RoundTripAndReplacement) {
  struct Case {
    std::string in, back;
  } cases[] = {
      {"plain", "plain"},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // needs a surrogate pair on Windows
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                                     // stray byte
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong zero
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // EF BF BD is U+FFFD in UTF-8; the cut-short E2 82 gives two of them, one per byte.
    EXPECT_EQ(WideToUtf8(Utf8ToWide(c.in)), c.back);
  }
  // This one character lies above U+FFFF: UTF-16 needs two units for it, a four-byte wchar_t one.
  EXPECT_EQ(Utf8ToWide("\xF0\x9F\x98\x80").size(), sizeof(wchar_t) == 2 ? 2u : 1u);
}

}  // namespace
}  // namespace gavo
