#pragma once

// The signed-in user as the system library reports it. One profile exists, owned by the kernel
// state; the exports that name a user work on it.

#include <cstdint>

namespace qov::system::xam {

class UserProfile {
 public:
  static constexpr uint64_t kDefaultXuid = 0xB13EBABEBABEBABEull;

  UserProfile() = default;
  UserProfile(const UserProfile&) = delete;
  UserProfile& operator=(const UserProfile&) = delete;

  // The user's 64-bit id (XUID): the owner of the user's content packages.
  uint64_t xuid() const { return xuid_; }

 private:
  uint64_t xuid_ = kDefaultXuid;
};

}  // namespace qov::system::xam
