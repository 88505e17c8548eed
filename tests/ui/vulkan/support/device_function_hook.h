#pragma once

// Replaces one entry of a device's function table for the hook's lifetime, to count the calls
// the code under test makes or to make one of them fail, on lavapipe or on the fake device:
//
//   int allocations = 0;
//   DeviceFunctionHook<&VulkanDevice::Functions::vkAllocateMemory> hook(
//       device(), [&](auto... args) {
//         ++allocations;
//         return decltype(hook)::Original()(args...);
//       });
//
// The device is immutable for the system; only tests write its table, and only while no other
// thread calls through the hooked entry. One hook per entry at a time (the trampoline is shared).

#include <functional>
#include <type_traits>
#include <utility>

#include "ui/vulkan/vulkan_device.h"

namespace qov::ui::vulkan::testing {

namespace detail {
template <auto kMember>
using DeviceFunctionPointer =
    std::remove_reference_t<decltype(std::declval<VulkanDevice::Functions&>().*kMember)>;
}  // namespace detail

template <auto kMember, typename Pointer = detail::DeviceFunctionPointer<kMember>>
class DeviceFunctionHook;

template <auto kMember, typename Result, typename... Args>
class DeviceFunctionHook<kMember, Result(VKAPI_PTR*)(Args...)> {
 public:
  using Pointer = Result(VKAPI_PTR*)(Args...);

  DeviceFunctionHook(const VulkanDevice& device, std::function<Result(Args...)> replacement)
      : entry_(&(const_cast<VulkanDevice::Functions&>(device.functions()).*kMember)) {
    original_ = *entry_;
    replacement_ = std::move(replacement);
    *entry_ = Trampoline;
  }
  DeviceFunctionHook(const DeviceFunctionHook&) = delete;
  DeviceFunctionHook& operator=(const DeviceFunctionHook&) = delete;
  ~DeviceFunctionHook() {
    *entry_ = original_;
    replacement_ = nullptr;
  }

  // The entry as it was before the hook.
  static Pointer Original() { return original_; }

 private:
  static Result VKAPI_CALL Trampoline(Args... args) { return replacement_(args...); }

  Pointer* entry_;
  static inline Pointer original_ = nullptr;
  static inline std::function<Result(Args...)> replacement_;
};

}  // namespace qov::ui::vulkan::testing
