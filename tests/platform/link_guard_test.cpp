/*
 * Checks the text the link guard sends and the vouchers it leaves: a leading + vouches for an
 * address and - revokes it, and LinkVouchers lets each vouch be taken once, for its address
 * without fragment, until kLifeUs has passed, a revoke removes it, or newer vouchers push it out
 * past kHeld.
 */
#include "platform/api/link_guard.h"
#include "platform/api/link_vouchers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using platform::LinkGuardMessage;
using platform::LinkVouchers;

TEST(LinkGuardMessage, OnlyWhatTheGuardSends) {
  struct Case {
    std::string text;
    std::optional<LinkGuardMessage::Kind> kind;
    std::string url;
  };
  const Case cases[] = {
      {"+http://127.0.0.1:4200/a", LinkGuardMessage::Kind::Vouch, "http://127.0.0.1:4200/a"},
      {"-http://127.0.0.1:4200/a", LinkGuardMessage::Kind::Revoke, "http://127.0.0.1:4200/a"},
      {"+", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"http://127.0.0.1:4200/a", std::nullopt, ""},
      {"+" + std::string(platform::kMaxVouchedUrlBytes + 1, 'a'), std::nullopt, ""},
  };
  // A bare sign, text without a sign and an address one byte over kMaxVouchedUrlBytes are all
  // refused.
  for (const auto& c : cases) {
    auto message = platform::parse_link_guard_message(c.text);
    ASSERT_EQ(message.has_value(), c.kind.has_value()) << c.text.substr(0, 40);
    if (!message) continue;
    EXPECT_EQ(message->kind, *c.kind);
    EXPECT_EQ(message->url, c.url);
  }
}

TEST(LinkVouchers, AVoucherIsTakenOnceForItsAddressWhileItLasts) {
  LinkVouchers vouchers;
  vouchers.vouch("http://127.0.0.1:4200/a#top", 1'000);
  EXPECT_FALSE(vouchers.take("http://127.0.0.1:4200/b", 1'001));
  EXPECT_TRUE(vouchers.take("http://127.0.0.1:4200/a", 1'002)) << "the fragment does not count";
  EXPECT_FALSE(vouchers.take("http://127.0.0.1:4200/a", 1'003)) << "once only";

  vouchers.vouch("http://127.0.0.1:4200/a", 10'000);
  // One unit past kLifeUs after the vouch is already too late to take it.
  EXPECT_FALSE(vouchers.take("http://127.0.0.1:4200/a", 10'000 + LinkVouchers::kLifeUs + 1)) << "too old";

  vouchers.vouch("http://127.0.0.1:4200/a", 20'000);
  // The revoke carries a different fragment and still removes the vouch.
  vouchers.revoke("http://127.0.0.1:4200/a#x");
  EXPECT_FALSE(vouchers.take("http://127.0.0.1:4200/a", 20'001)) << "revoked";

  // Two clicks on one link: two vouchers.
  vouchers.vouch("http://127.0.0.1:4200/a", 30'000);
  vouchers.vouch("http://127.0.0.1:4200/a", 30'001);
  EXPECT_TRUE(vouchers.take("http://127.0.0.1:4200/a", 30'002));
  EXPECT_TRUE(vouchers.take("http://127.0.0.1:4200/a", 30'003));
}

TEST(LinkVouchers, OnlyTheNewestAreHeld) {
  LinkVouchers vouchers;
  // That is kHeld + 1 vouches: the first is dropped to make room, the last is still there.
  for (size_t i = 0; i <= LinkVouchers::kHeld; ++i) vouchers.vouch("http://h/" + std::to_string(i), 1'000);
  EXPECT_FALSE(vouchers.take("http://h/0", 1'001));
  EXPECT_TRUE(vouchers.take("http://h/" + std::to_string(LinkVouchers::kHeld), 1'001));
}

}  // namespace
