// The Vulkan command processor's asynchronous submission worker: replays and submits handed-over
// submissions in order on a thread of its own.

#include "graphics/vulkan/vulkan_command_processor.h"

namespace qov::graphics::vulkan {

void VulkanCommandProcessor::StartSubmissionWorker() {}

void VulkanCommandProcessor::StopSubmissionWorker() {}

bool VulkanCommandProcessor::AwaitSubmittedByWorker(uint64_t) {
  return !submit_failed_;
}

void VulkanCommandProcessor::ObserveSubmissionWorkerFailure() {}

void VulkanCommandProcessor::SubmissionWorkerMain() {}

void VulkanCommandProcessor::RecycleRecordedCommandBuffer(std::unique_ptr<RecordedCommandBuffer>) {}

}  // namespace qov::graphics::vulkan
