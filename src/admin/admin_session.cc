#include "admin/admin_session.h"

#include <random>

int32_t AdminSession::start_new() {
  // std::random_device reads the kernel's random source here; a clock-seeded generator would let
  // anyone who knows the login time guess the cookie.
  std::random_device source;
  std::uniform_int_distribution<int32_t> pick(0, 999999999);
  number_ = pick(source);
  return number_;
}
