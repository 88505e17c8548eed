#include "system/guest_video_mode.h"

#include <atomic>

namespace qov::system {

namespace {
std::atomic<GuestVideoModeQuery> g_query{nullptr};
}  // namespace

void SetGuestVideoModeQuery(GuestVideoModeQuery query) {
  g_query.store(query, std::memory_order_release);
}

GuestVideoMode QueryGuestVideoMode() {
  const GuestVideoModeQuery query = g_query.load(std::memory_order_acquire);
  return query ? query() : GuestVideoMode{};
}

}  // namespace qov::system
