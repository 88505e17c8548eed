// Recording of the compute commands that the caches' load, resolve and clear passes share: push
// constants, descriptor sets and dispatches on the compute bind point.

#pragma once

#include <cstdint>
#include <cstring>

#include "graphics/vulkan/recorded_command_buffer.h"

namespace qov::graphics::vulkan {

// The constants are copied into the stream right behind the command struct, so the caller's data
// has to live only until this returns. The size is passed to AppendCommand so that room for the
// payload is reserved along with the command.
inline void RecordComputePushConstants(RecordedCommandBuffer& stream, VkPipelineLayout layout,
                                       uint32_t offset, const void* data, uint32_t size) {
  auto* push = stream.AppendCommand<recorded::PushConstants>(RecordedCommand::PushConstants, size);
  push->layout = layout;
  push->stage_flags = VK_SHADER_STAGE_COMPUTE_BIT;
  push->offset = offset;
  push->size = size;
  std::memcpy(push + 1, data, size);
}

// Only the handles are copied, not the sets behind them, so the sets must still exist when the
// stream is executed. sets[0] goes to set number first_set, sets[1] to the next one.
inline void RecordComputeDescriptorSets(RecordedCommandBuffer& stream, VkPipelineLayout layout,
                                        uint32_t first_set, uint32_t set_count,
                                        const VkDescriptorSet* sets) {
  auto* bind = stream.AppendCommand<recorded::BindDescriptorSets>(
      RecordedCommand::BindDescriptorSets, sizeof(VkDescriptorSet) * set_count);
  bind->bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
  bind->layout = layout;
  bind->first_set = first_set;
  bind->set_count = set_count;
  std::memcpy(bind + 1, sets, sizeof(VkDescriptorSet) * set_count);
}

// The counts are workgroups, not pixels or threads, so the caller divides by the shader's group
// size first.
inline void RecordDispatch(RecordedCommandBuffer& stream, uint32_t x, uint32_t y, uint32_t z) {
  auto* dispatch = stream.AppendCommand<recorded::Dispatch>(RecordedCommand::Dispatch);
  dispatch->group_count_x = x;
  dispatch->group_count_y = y;
  dispatch->group_count_z = z;
}

}  // namespace qov::graphics::vulkan
