/*
 * Checks that Wrap puts its text before the cause's message and that Is searches the chain of
 * causes by identity, which a copy shares and an equal text does not.
 */
#include "runkit/base/error.h"

#include <gtest/gtest.h>

namespace runkit {
namespace {

TEST(ErrorTest, WrapJoinsMessagesAndKeepsTheCause) {
  Error cause("connection refused");
  Error wrapped = Wrap("failed to subscribe", cause);
  EXPECT_EQ(wrapped.message(), "failed to subscribe: connection refused");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_TRUE(wrapped.Is(cause));
  EXPECT_TRUE(Wrap("outer", wrapped).Is(cause));
}

TEST(ErrorTest, IsComparesIdentityNotText) {
  Error a("same text");
  Error b("same text");
  EXPECT_FALSE(a.Is(b));
  Error copy = a;
  EXPECT_TRUE(copy.Is(a));
}

}  // namespace
}  // namespace runkit
