/*
 * Checks the rules for configuration names and how a name is taken from a file path. Both tests
 * run tables: the first passes names straight to ZumNameIsValid, the second passes paths to
 * NameFromPath and compares either the name or the full error text. A path can fail for its ending
 * or for the name left once the ending is removed, so a change to the validity rules can affect
 * both tables.
 */
#include "conf/name.h"

#include <gtest/gtest.h>

#include <string>

#include "conf/store.h"

namespace gavo::conf {
namespace {

// The length limit is inclusive: 32 characters pass and 33 fail. Device names are refused as whole
// names with letter case ignored, so "CON" and "Lpt9" fail, while "CON.x" and "COM10" pass.
TEST(NameTest, Validity) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"office", true},
      {"a=b+c.d-e_f", true},
      {std::string(32, 'x'), true},
      {std::string(33, 'x'), false},
      {"", false},
      {"con", false},
      {"CON", false},
      {"Lpt9", false},
      {"nul", false},
      {"CON.x", true},
      {"COM10", true},
      {"LPT0", true},
      {"my tunnel", false},
      {"a$b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"office\n", false},
      {"caf\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name: " + c.name);
    EXPECT_EQ(ZumNameIsValid(c.name), c.valid);
  }
}

// One ending is removed, the last: x.conf.json gives x.conf, not x. Endings are case-sensitive, so
// office.JSON is refused.
TEST(NameTest, FromPath) {
  const std::string kBadEnding = "Path must end in either .json or .conf";
  const std::string kBadName = "Zum name is not valid";
  struct Case {
    // An empty error marks a path that must yield name. Otherwise error is the whole expected
    // message and name is not compared.
    std::string path, name, error;
  } cases[] = {
      {R"(C:\cfg\office.conf)", "office", ""},
      {R"(C:\cfg\office.json)", "office", ""},
      {R"(C:\cfg\x.conf.json)", "x.conf", ""},
      {R"(C:\cfg\x.json.conf)", "x.json", ""},
      {R"(C:\cfg\a=b+c.d-e_f.json)", "a=b+c.d-e_f", ""},
      {"C:/cfg/office.json", "office", ""},
      {R"(C:\cfg/sub\office.json)", "office", ""},
      {"C:office.json", "office", ""},
      {R"(\\server\share\cfg\office.json)", "office", ""},
      {"//server/share/office.json", "office", ""},
      {"/etc/gavo/office.json", "office", ""},
      {"office.conf", "office", ""},
      // The base name keeps its ".json" when only trailing separators follow.
      {R"(C:\cfg\office.json\)", "office.json", ""},
      {R"(C:\cfg\office.conf\\)", "office", ""},
      {std::string(32, 'n') + ".json", std::string(32, 'n'), ""},
      {std::string(33, 'n') + ".json", "", kBadName},
      {R"(C:\cfg\.json)", "", kBadEnding},
      {R"(C:\cfg\office.JSON)", "", kBadEnding},
      {R"(C:\cfg\office.txt)", "", kBadEnding},
      {"", "", kBadEnding},
      {R"(\\)", "", kBadEnding},
      {R"(C:\)", "", kBadEnding},
      // A share prefix is a volume, not a file name.
      {R"(\\server\share.json)", "", kBadEnding},
      {R"(C:\cfg\con.json)", "", kBadName},
      {R"(C:\cfg\Lpt1.conf)", "", kBadName},
      {R"(C:\cfg\my tunnel.conf)", "", kBadName},
      {R"(C:\cfg\a$b.json)", "", kBadName},
      {R"(C:\cfg\..json)", ".", ""},  // the pattern allows a lone dot
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("path: " + c.path);
    auto name = NameFromPath(c.path);
    if (c.error.empty()) {
      // Ends the test when there is no value, because the next line reads it.
      ASSERT_TRUE(name.has_value()) << name.error().Message();
      EXPECT_EQ(*name, c.name);
    } else {
      ASSERT_FALSE(name.has_value());
      EXPECT_EQ(name.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace gavo::conf
