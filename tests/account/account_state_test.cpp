// The address text of a sign-in no browser opened belongs to that sign-in:
// told while it is pending, never to the next one, and a late one for a
// sign-in already over never takes the place of the next one's.
#include "account/account_state.h"

#include <gtest/gtest.h>

namespace {

TEST(AccountStateAddressText, BelongsToItsOwnPendingSignIn) {
  account::AccountState state;
  const uint64_t first = state.begin_login();
  ASSERT_NE(first, 0u);
  EXPECT_FALSE(state.pending_address_text());
  state.keep_address_text(first, "first address");
  EXPECT_EQ(state.pending_address_text(), "first address");

  state.end_login(first);
  EXPECT_FALSE(state.pending_address_text()) << "told for a sign-in that is over";

  const uint64_t second = state.begin_login();
  ASSERT_NE(second, 0u);
  EXPECT_FALSE(state.pending_address_text()) << "the first sign-in's text given to the second";
  state.keep_address_text(second, "second address");
  // The first sign-in's opener fails only now.
  state.keep_address_text(first, "first address, late");
  EXPECT_EQ(state.pending_address_text(), "second address");
  state.end_login(second);
  state.keep_address_text(second, "after the end");
  EXPECT_FALSE(state.pending_address_text());
}

}  // namespace
