/*
 * Runs pipeline creation on worker threads that share one heap of requests guarded by
 * creation_mutex_. A worker takes the top request, counts it in creation_in_flight_ and builds the
 * pipeline with the mutex released. At the end of a submission the caller helps to empty the heap
 * and then waits for builds still in flight, unless creation_loading_ is set, in which case it
 * only wakes a worker. Workers stop once creation_run_limit_ is no longer above their index. With
 * no worker threads the heap goes unused and pipelines are built on the calling thread.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "core/logging.h"
#include "core/memory.h"
#include "core/threading.h"
#include "graphics/pipeline/shader/shader.h"
#include "graphics/vulkan/glsl_compiler.h"
#include "graphics/vulkan/vulkan_command_processor_services.h"
#include "graphics/vulkan/vulkan_pipeline_cache.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {

namespace {

// Every fragment is discarded: a placeholder pipeline draws nothing while its final pipeline is
// being created.
constexpr char kPlaceholderFragmentShader[] =
    "#version 460\n"
    "layout(location = 0) out vec4 oC0;\n"
    "void main() {\n"
    "  discard;\n"
    "}\n";

}  // namespace

// Zero turns the threads off, a negative setting takes three quarters of the processors but at
// least one, and a positive one is capped at the processor count. With 8 processors, -1 gives 6
// and 20 gives 8; an unknown count of 0 is taken as 6, so -1 gives 4.
uint32_t VulkanPipelineCache::GetPipelineCreationThreadCount(int32_t setting,
                                                             uint32_t logical_processors) {
  const uint32_t processors = logical_processors ? logical_processors : 6;
  if (setting == 0) {
    return 0;
  }
  if (setting < 0) {
    return std::max(uint32_t(1), processors * 3 / 4);
  }
  return std::min(uint32_t(setting), processors);
}

// A target counts only if its four mask bits are not all zero and the shader writes it. With mask
// 0xF0 and a shader writing targets 0 and 1, only target 1 remains, so the result is 2.
uint8_t VulkanPipelineCache::GetPipelinePriority(const Shader* pixel_shader,
                                                 uint32_t normalized_color_mask) {
  if (!pixel_shader) {
    return 0;
  }
  uint32_t visible_targets = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    if ((normalized_color_mask >> (4 * i)) & 0xF) {
      visible_targets |= 1u << i;
    }
  }
  visible_targets &= pixel_shader->writes_color_targets();
  if (visible_targets & 1) {
    return 3;
  }
  if (visible_targets) {
    return 2;
  }
  return pixel_shader->writes_depth() ? 1 : 0;
}

void VulkanPipelineCache::CreatePlaceholderFragmentShader() {
  std::vector<uint32_t> spirv;
  std::string error;
  if (!CompileGlslToSpirv(VK_SHADER_STAGE_FRAGMENT_BIT, kPlaceholderFragmentShader, spirv, error)) {
    QOV_LOG_WARN(kLogGpu, "VulkanPipelineCache: Failed to compile placeholder pixel shader: {}",
                 error);
  } else {
    placeholder_fragment_shader_ = ui::vulkan::util::CreateShaderModule(
        command_processor_.GetVulkanDevice(), spirv.data(), spirv.size() * sizeof(uint32_t));
  }
  // Failure here is not fatal: ConfigureNewPipeline tests for the null module and builds its
  // pipelines synchronously.
  if (!placeholder_fragment_shader_) {
    QOV_LOG_WARN(kLogGpu,
                 "VulkanPipelineCache: Failed to create placeholder pixel shader - async "
                 "placeholder hot-swap will be unavailable");
  }
}

void VulkanPipelineCache::StartCreationThreads() {
  const uint32_t count = GetPipelineCreationThreadCount(cvars::vulkan_pipeline_creation_threads,
                                                        thread::LogicalProcessorCount());
  if (!count) {
    return;
  }
  {
    std::lock_guard lock(creation_mutex_);
    creation_in_flight_ = 0;
    creation_loading_ = false;
    creation_waiting_ = false;
    creation_run_limit_ = UINT64_MAX;
  }
  creation_idle_event_ = thread::Event::CreateManualResetEvent(true);
  for (uint32_t i = 0; i < count; ++i) {
    thread::Thread::CreationParameters params;
    params.stack_size = 0x400000;
    params.create_suspended = false;
    params.name = "Vulkan Pipelines";
    std::unique_ptr<thread::Thread> creation_thread =
        thread::Thread::Create(std::move(params), [this, i] { PipelineWorkerMain(i); });
    // Threads already started stay in use, so a partial set still serves the queue.
    if (!creation_thread) {
      QOV_LOG_WARN(kLogGpu, "VulkanPipelineCache: Failed to create a pipeline creation thread");
      break;
    }
    creation_threads_.push_back(std::move(creation_thread));
  }
}

void VulkanPipelineCache::ShutdownCreationThreads() {
  if (!creation_threads_.empty()) {
    {
      std::lock_guard lock(creation_mutex_);
      // The limit changes under the mutex, so a worker cannot check the old value and then miss
      // the notification before it sleeps.
      creation_run_limit_ = 0;
    }
    creation_cv_.notify_all();
    for (std::unique_ptr<thread::Thread>& creation_thread : creation_threads_) {
      thread::Wait(creation_thread.get(), false);
    }
    creation_threads_.clear();
  }
  std::lock_guard lock(creation_mutex_);
  creation_queue_.clear();
  creation_in_flight_ = 0;
  creation_loading_ = false;
  creation_waiting_ = false;
  creation_held_for_testing_ = false;
  creation_run_limit_ = UINT64_MAX;
}

// On failure an entry without a placeholder holds a null handle, which makes ConfigurePipeline try
// the build again when the description is next looked up.
void VulkanPipelineCache::CreateQueuedPipeline(const PipelineCreationArguments& arguments) {
  if (EnsurePipelineCreated(arguments)) {
    return;
  }
  Pipeline& record = arguments.pipeline->second;
  if (record.pipeline.load(std::memory_order_acquire) &&
      record.is_placeholder.load(std::memory_order_relaxed)) {
    // The placeholder stays the entry's pipeline for good.
    record.is_placeholder.store(false, std::memory_order_relaxed);
  } else {
    record.pipeline.store(VK_NULL_HANDLE, std::memory_order_release);
  }
}

void VulkanPipelineCache::PipelineWorkerMain(uint32_t thread_index) {
  std::unique_lock lock(creation_mutex_);
  while (true) {
    const bool stop = thread_index >= creation_run_limit_;
    if (stop || creation_queue_.empty() || creation_held_for_testing_) {
      // The last build to finish has already lowered the counter, so the worker that gets here
      // with zero in flight releases the waiting EndSubmission.
      if (creation_waiting_ && !creation_in_flight_) {
        creation_waiting_ = false;
        creation_idle_event_->Set();
      }
      if (stop) {
        return;
      }
      creation_cv_.wait(lock);
      continue;
    }
    std::pop_heap(creation_queue_.begin(), creation_queue_.end(), CreationQueueLess());
    PipelineCreationArguments arguments = creation_queue_.back();
    creation_queue_.pop_back();
    ++creation_in_flight_;
    // The request was copied out under the lock; building without it lets other threads push and
    // pop meanwhile.
    lock.unlock();
    CreateQueuedPipeline(arguments);
    lock.lock();
    --creation_in_flight_;
  }
}

// Works on the caller's thread beside the workers and ignores the testing hold. Its own builds are
// not counted as in flight, since the caller cannot wait for itself.
void VulkanPipelineCache::DrainCreationQueue() {
  std::unique_lock lock(creation_mutex_);
  while (!creation_queue_.empty()) {
    std::pop_heap(creation_queue_.begin(), creation_queue_.end(), CreationQueueLess());
    PipelineCreationArguments arguments = creation_queue_.back();
    creation_queue_.pop_back();
    lock.unlock();
    CreateQueuedPipeline(arguments);
    lock.lock();
  }
}

void VulkanPipelineCache::EndSubmission() {
  storage_.RequestFlushes();

  if (!creation_threads_.empty()) {
    bool loading;
    {
      std::lock_guard lock(creation_mutex_);
      loading = creation_loading_;
    }
    if (loading) {
      creation_cv_.notify_one();
    } else {
      DrainCreationQueue();
      std::unique_lock lock(creation_mutex_);
      if (creation_in_flight_) {
        // Reset and flag are set under the mutex, before a worker can lower the counter, so its
        // Set cannot be lost.
        creation_idle_event_->Reset();
        creation_waiting_ = true;
        lock.unlock();
        creation_cv_.notify_one();
        thread::Wait(creation_idle_event_.get(), false);
      }
    }
  }

  RetirePipelines(false);
}

bool VulkanPipelineCache::HasPendingAsyncPipelines() const {
  std::lock_guard lock(creation_mutex_);
  return creation_loading_ ||
         (!creation_threads_.empty() && (!creation_queue_.empty() || creation_in_flight_ != 0));
}

void VulkanPipelineCache::SetCreationThreadsHeldForTesting(bool held) {
  {
    std::lock_guard lock(creation_mutex_);
    creation_held_for_testing_ = held;
  }
  if (!held) {
    creation_cv_.notify_all();
  }
}

}  // namespace qov::graphics::vulkan
