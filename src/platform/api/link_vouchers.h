#pragma once
// The links a window's guard vouched for (link_guard.h) and not yet
// followed. A voucher arrives just before the decision on its link, by the
// same channel, and is taken once; one never taken goes after a moment.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace platform {

class LinkVouchers {
 public:
  void vouch(std::string_view url, int64_t now_us);
  void revoke(std::string_view url);
  // True once for an address vouched for within the last kLifeUs; the
  // fragment does not count.
  bool take(std::string_view url, int64_t now_us);

  static constexpr int64_t kLifeUs = 2'000'000;
  static constexpr size_t kHeld = 16;

 private:
  struct Voucher {
    std::string url;
    int64_t at_us = 0;
  };
  std::deque<Voucher> held_;
};

}  // namespace platform
