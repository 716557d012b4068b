/*
 * Keeps the newest kHeld vouchers in arrival order. take first drops expired ones, then consumes
 * the first match, with fragments ignored on both sides.
 */
#include "platform/api/link_vouchers.h"

#include <algorithm>

namespace platform {

namespace {

std::string_view without_fragment(std::string_view url) { return url.substr(0, url.find('#')); }

}  // namespace

void LinkVouchers::vouch(std::string_view url, int64_t now_us) {
  held_.push_back({std::string(without_fragment(url)), now_us});
  // A seventeenth voucher evicts the oldest one.
  if (held_.size() > kHeld) held_.pop_front();
}

void LinkVouchers::revoke(std::string_view url) {
  std::erase_if(held_, [&](const Voucher& v) { return v.url == without_fragment(url); });
}

bool LinkVouchers::take(std::string_view url, int64_t now_us) {
  // A voucher stamped later than now also goes, so a clock that stepped back cannot keep it alive.
  std::erase_if(held_, [&](const Voucher& v) { return now_us - v.at_us > kLifeUs || now_us < v.at_us; });
  auto found = std::find_if(held_.begin(), held_.end(), [&](const Voucher& v) { return v.url == without_fragment(url); });
  if (found == held_.end()) return false;
  held_.erase(found);
  return true;
}

}  // namespace platform
