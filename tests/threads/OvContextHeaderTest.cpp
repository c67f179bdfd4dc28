// A server handler needs only the context's header to use the connection it is given.
#include "ovry/threads/OvContext.h"

#include <gtest/gtest.h>

namespace ovry {
namespace {

TEST(ContextHeader, GivesAHandlerTheWholeConnection) {
  // Compiles only while OvContext.h leaves TOvTCPConnection complete.
  const auto lineOf = [](TOvContext* AContext) { return AContext->Connection()->IOHandler(); };
  TOvContext context(nullptr, nullptr);
  EXPECT_EQ(context.Connection(), nullptr);
  (void)lineOf;
}

}  // namespace
}  // namespace ovry
