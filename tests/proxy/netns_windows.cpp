/*
 * Makes tests that need their own network namespace skip.
 */
#include <gtest/gtest.h>

#include "tests/proxy/testutil.h"

namespace gavo::proxy::testing {

bool InOwnNetworkNamespace() { return false; }

// The skip leaves only this function; callers must return too.
void RunInOwnNetworkNamespace() { GTEST_SKIP() << "network namespaces are a Linux matter"; }

}  // namespace gavo::proxy::testing
