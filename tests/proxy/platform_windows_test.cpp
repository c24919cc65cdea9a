// How many relay threads a Windows process runs: what UsableCPUs makes of
// each answer the system documents, fed through its seam. (Wine has a single
// processor group, so a machine above 64 processors is only seen here.)
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/platform.h"

namespace gavo::proxy {
namespace {

struct Answers {
  bool affinity_ok;
  uint64_t process_mask;
  unsigned active;  // every group's active processors; 0: the call failed
};
Answers g_answers;

bool FakeAffinity(uint64_t& process, uint64_t& system) {
  process = g_answers.process_mask;
  system = g_answers.process_mask;
  return g_answers.affinity_ok;
}
unsigned FakeActive() { return g_answers.active; }

TEST(UsableCPUsTest, CountsEveryDocumentedAnswer) {
  struct Case {
    std::string name;
    Answers answers;
    int expected;
  };
  const std::vector<Case> cases = {
      {"a mask of three processors", {true, 0b1011, 8}, 3},
      {"a mask of a whole group of 64", {true, ~uint64_t{0}, 128}, 64},
      // A process whose threads span processor groups gets zero masks.
      {"zero masks on 128 processors in two groups", {true, 0, 128}, 128},
      {"zero masks and no processor count", {true, 0, 0}, 1},
      {"the affinity call fails", {false, 0, 12}, 12},
      {"both calls fail", {false, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_answers = c.answers;
    EXPECT_EQ(UsableCPUsFrom({FakeAffinity, FakeActive}), c.expected);
  }
}

TEST(UsableCPUsTest, TheSystemsAnswerIsAtLeastOne) { EXPECT_GE(UsableCPUs(), 1); }

}  // namespace
}  // namespace gavo::proxy
