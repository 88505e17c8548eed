// Both descriptor set allocators on lavapipe: which pool each set comes from, the pools created
// (seen through the device table) and their destruction.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "common/log_capture.h"
#include "support/device_function_hook.h"
#include "support/vulkan_test_fixture.h"
#include "ui/vulkan/linked_type_descriptor_set_allocator.h"
#include "ui/vulkan/single_layout_descriptor_set_pool.h"

namespace qov::ui::vulkan {
namespace {

using qov::test::LogCapture;
using testing::DeviceFunctionHook;
using Functions = VulkanDevice::Functions;

// Records the pools created and destroyed and the pool of every set allocated.
struct PoolRecorder {
  struct Pool {
    VkDescriptorPool handle;
    uint32_t max_sets;
    std::vector<std::pair<VkDescriptorType, uint32_t>> sizes;
  };

  explicit PoolRecorder(const VulkanDevice& device)
      : create(device,
               [this](VkDevice d, const VkDescriptorPoolCreateInfo* info,
                      const VkAllocationCallbacks* a, VkDescriptorPool* pool) {
                 if (fail_creation) {
                   return VK_ERROR_OUT_OF_DEVICE_MEMORY;
                 }
                 VkResult result = decltype(create)::Original()(d, info, a, pool);
                 Pool record = {*pool, info->maxSets, {}};
                 for (uint32_t i = 0; i < info->poolSizeCount; ++i) {
                   record.sizes.emplace_back(info->pPoolSizes[i].type,
                                             info->pPoolSizes[i].descriptorCount);
                 }
                 created.push_back(record);
                 return result;
               }),
        destroy(device,
                [this](VkDevice d, VkDescriptorPool pool, const VkAllocationCallbacks* a) {
                  destroyed.push_back(pool);
                  decltype(destroy)::Original()(d, pool, a);
                }),
        allocate(device, [this](VkDevice d, const VkDescriptorSetAllocateInfo* info,
                                VkDescriptorSet* sets) {
          last_pool = info->descriptorPool;
          if (fail_allocation) {
            return VK_ERROR_OUT_OF_POOL_MEMORY;
          }
          return decltype(allocate)::Original()(d, info, sets);
        }) {}

  // The creation order of `pool` (0 for the first), or -1.
  int Ordinal(VkDescriptorPool pool) const {
    for (size_t i = 0; i < created.size(); ++i) {
      if (created[i].handle == pool) {
        return int(i);
      }
    }
    return -1;
  }

  std::vector<Pool> created;
  std::vector<VkDescriptorPool> destroyed;
  VkDescriptorPool last_pool = VK_NULL_HANDLE;
  bool fail_creation = false;
  bool fail_allocation = false;
  DeviceFunctionHook<&Functions::vkCreateDescriptorPool> create;
  DeviceFunctionHook<&Functions::vkDestroyDescriptorPool> destroy;
  DeviceFunctionHook<&Functions::vkAllocateDescriptorSets> allocate;
};

class DescriptorSetAllocatorTest : public testing::VulkanTest {
 protected:
  void TearDown() override {
    for (VkDescriptorSetLayout layout : layouts_) {
      device().functions().vkDestroyDescriptorSetLayout(device().device(), layout, nullptr);
    }
    VulkanTest::TearDown();
  }

  // A layout with one binding per entry of `counts` (compute stage), kept until the end.
  VkDescriptorSetLayout Layout(const std::vector<VkDescriptorPoolSize>& counts) {
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    for (const VkDescriptorPoolSize& count : counts) {
      VkDescriptorSetLayoutBinding binding = {};
      binding.binding = uint32_t(bindings.size());
      binding.descriptorType = count.type;
      binding.descriptorCount = count.descriptorCount;
      binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
      bindings.push_back(binding);
    }
    VkDescriptorSetLayoutCreateInfo info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    info.bindingCount = uint32_t(bindings.size());
    info.pBindings = bindings.data();
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    EXPECT_EQ(device().functions().vkCreateDescriptorSetLayout(device().device(), &info, nullptr,
                                                               &layout),
              VK_SUCCESS);
    layouts_.push_back(layout);
    return layout;
  }

  VkDescriptorSet Allocate(LinkedTypeDescriptorSetAllocator& allocator,
                           const std::vector<VkDescriptorPoolSize>& counts) {
    return allocator.Allocate(Layout(counts), counts.data(), uint32_t(counts.size()));
  }

  std::vector<VkDescriptorSetLayout> layouts_;
};

constexpr VkDescriptorType kStorage = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
constexpr VkDescriptorType kUniform = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
constexpr VkDescriptorType kImage = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
constexpr VkDescriptorType kSampler = VK_DESCRIPTOR_TYPE_SAMPLER;

// The command processor's three allocators at their real sizes.
TEST_F(DescriptorSetAllocatorTest, LargeSetsGetPoolsOfTheirOwn) {
  PoolRecorder pools(device());
  using Sizes = std::vector<std::pair<VkDescriptorType, uint32_t>>;

  // More storage buffers than a page holds: a dedicated pool for the one set.
  const VkDescriptorPoolSize storage_page[] = {{kStorage, 65536}};
  LinkedTypeDescriptorSetAllocator storage(device(), storage_page, 1, 32768);
  EXPECT_NE(Allocate(storage, {{kStorage, 70000}}), VK_NULL_HANDLE);
  ASSERT_EQ(pools.created.size(), 1u);
  EXPECT_EQ(pools.created[0].max_sets, 1u);
  EXPECT_EQ(pools.created[0].sizes, (Sizes{{kStorage, 70000}}));
  EXPECT_EQ(storage.full_pool_count(), 1u);
  EXPECT_FALSE(storage.has_current_page());

  // A page's whole count of sampled images: a single-use pool; the current page stays current.
  const VkDescriptorPoolSize texture_page[] = {{kImage, 65536}, {kSampler, 32768}};
  LinkedTypeDescriptorSetAllocator textures(device(), texture_page, 2, 32768);
  EXPECT_NE(Allocate(textures, {{kImage, 2}, {kSampler, 1}}), VK_NULL_HANDLE);
  ASSERT_EQ(pools.created.size(), 2u);
  const VkDescriptorPool texture_page_pool = pools.created[1].handle;
  EXPECT_EQ(pools.created[1].max_sets, 32768u);
  EXPECT_EQ(pools.created[1].sizes, (Sizes{{kImage, 65536}, {kSampler, 32768}}));
  EXPECT_NE(Allocate(textures, {{kImage, 65536}}), VK_NULL_HANDLE);
  ASSERT_EQ(pools.created.size(), 3u);
  EXPECT_EQ(pools.created[2].max_sets, 1u);
  EXPECT_EQ(pools.created[2].sizes, (Sizes{{kImage, 65536}}));
  EXPECT_NE(Allocate(textures, {{kImage, 1}}), VK_NULL_HANDLE);
  EXPECT_EQ(pools.last_pool, texture_page_pool);
  EXPECT_EQ(pools.created.size(), 3u);
  EXPECT_EQ(textures.full_pool_count(), 1u);
  EXPECT_EQ(textures.usable_page_count(), 0u);
}

TEST_F(DescriptorSetAllocatorTest, ExhaustedUniformPageGivesWayToANewPage) {
  PoolRecorder pools(device());
  const VkDescriptorPoolSize uniform_page[] = {{kUniform, 163840}};
  LinkedTypeDescriptorSetAllocator uniforms(device(), uniform_page, 1, 32768);
  const VkDescriptorPoolSize one_uniform = {kUniform, 1};
  const std::vector<VkDescriptorPoolSize> counts = {one_uniform};
  VkDescriptorSetLayout layout = Layout(counts);
  int failures = 0;
  for (int i = 0; i < 32768; ++i) {
    failures += uniforms.Allocate(layout, &one_uniform, 1) == VK_NULL_HANDLE;
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(pools.created.size(), 1u);
  EXPECT_EQ(uniforms.full_pool_count(), 1u);
  EXPECT_FALSE(uniforms.has_current_page());
  EXPECT_NE(uniforms.Allocate(layout, &one_uniform, 1), VK_NULL_HANDLE);
  ASSERT_EQ(pools.created.size(), 2u);
  EXPECT_EQ(pools.created[1].max_sets, 32768u);
  EXPECT_TRUE(uniforms.has_current_page());
}

// Small pages, so that every path of the placement shows: the current page first, then the
// partly used page with the largest remaining count, then a new page or pool.
TEST_F(DescriptorSetAllocatorTest, PagesMoveBetweenCurrentUsableAndFull) {
  PoolRecorder pools(device());
  const VkDescriptorPoolSize page[] = {{kStorage, 8}, {kUniform, 8}};
  LinkedTypeDescriptorSetAllocator allocator(device(), page, 2, 4);
  struct Case {
    std::vector<VkDescriptorPoolSize> counts;
    int pool;           // creation order of the pool that serves the set
    uint32_t max_sets;  // of that pool when it is new, else 0
    size_t full, usable;
    bool current;
  };
  const Case kSteps[] = {
      // A new page (pool 0): 5 storage, 8 uniform, 3 sets left.
      {{{kStorage, 3}}, 0, 4, 0, 0, true},
      // Does not fit the current page: a new page (pool 1) pushes pool 0 into the index.
      {{{kStorage, 6}}, 1, 4, 0, 1, true},
      // Does not fit pool 1 (2 storage left): pool 0, which becomes current; pool 1 is parked.
      {{{kStorage, 4}}, 0, 0, 0, 1, true},
      // Takes pool 0's last 8 uniform buffers: served, and pool 0 is full.
      {{{kUniform, 8}}, 0, 0, 1, 1, false},
      // Larger than any page: a dedicated pool.
      {{{kStorage, 9}}, 2, 1, 2, 1, false},
      // From the index: pool 1's 8 uniform buffers, which uses it up.
      {{{kUniform, 8}}, 1, 0, 3, 0, false},
      // A page's whole count: a single-use pool.
      {{{kStorage, 8}}, 3, 1, 4, 0, false},
      // An empty layout on a new page.
      {{}, 4, 4, 4, 0, true},
      {{{kStorage, 1}, {kUniform, 0}}, 4, 0, 4, 0, true},
  };
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    const Case& step = kSteps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i);
    const size_t created_before = pools.created.size();
    ASSERT_NE(Allocate(allocator, step.counts), VK_NULL_HANDLE);
    EXPECT_EQ(pools.Ordinal(pools.last_pool), step.pool);
    if (step.max_sets) {
      ASSERT_EQ(pools.created.size(), created_before + 1);
      EXPECT_EQ(pools.created.back().max_sets, step.max_sets);
    } else {
      EXPECT_EQ(pools.created.size(), created_before);
    }
    EXPECT_EQ(allocator.full_pool_count(), step.full);
    EXPECT_EQ(allocator.usable_page_count(), step.usable);
    EXPECT_EQ(allocator.has_current_page(), step.current);
  }
  // Every pool kind goes: full, dedicated, single-use and current.
  allocator.Reset();
  EXPECT_EQ(pools.destroyed.size(), pools.created.size());
  for (const PoolRecorder::Pool& pool : pools.created) {
    EXPECT_NE(std::find(pools.destroyed.begin(), pools.destroyed.end(), pool.handle),
              pools.destroyed.end());
  }
  EXPECT_EQ(allocator.full_pool_count() + allocator.usable_page_count(), 0u);
  EXPECT_FALSE(allocator.has_current_page());
  // The allocator is usable again after a reset.
  EXPECT_NE(Allocate(allocator, {{kStorage, 1}}), VK_NULL_HANDLE);
}

TEST_F(DescriptorSetAllocatorTest, LinkedTypeFailuresAreRecordedAndLeaveNothing) {
  PoolRecorder pools(device());
  LogCapture log;
  const VkDescriptorPoolSize page[] = {{kStorage, 8}};
  LinkedTypeDescriptorSetAllocator allocator(device(), page, 1, 4);
  struct Case {
    std::vector<VkDescriptorPoolSize> counts;
    bool fail_creation;
    const char* record;
  };
  const Case kCases[] = {
      {{{kStorage, 1}}, true, "Failed to create a descriptor pool"},
      {{{kStorage, 1}}, false, "Failed to allocate descriptors"},
      {{{kStorage, 9}},
       true,
       "Failed to create a dedicated descriptor pool for a descriptor set that is too large for "
       "a pool page"},
      {{{kStorage, 9}}, false, "Failed to allocate descriptors in a dedicated pool"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.record);
    pools.fail_creation = c.fail_creation;
    pools.fail_allocation = !c.fail_creation;
    EXPECT_EQ(Allocate(allocator, c.counts), VK_NULL_HANDLE);
    EXPECT_TRUE(
        log.Has(std::string("[error] [core] LinkedTypeDescriptorSetAllocator: ") + c.record));
    EXPECT_EQ(pools.destroyed.size(), pools.created.size());
    EXPECT_EQ(allocator.full_pool_count() + allocator.usable_page_count(), 0u);
    EXPECT_FALSE(allocator.has_current_page());
  }
  pools.fail_allocation = false;
  EXPECT_NE(Allocate(allocator, {{kStorage, 1}}), VK_NULL_HANDLE);
}

TEST_F(DescriptorSetAllocatorTest, SingleLayoutPoolReusesFreedIndicesAndGrows) {
  PoolRecorder pools(device());
  const VkDescriptorPoolSize per_set = {kImage, 1};
  VkDescriptorSetLayout layout = Layout({per_set});
  SingleLayoutDescriptorSetPool pool(device(), 256, 1, &per_set, layout);
  EXPECT_EQ(pools.created.size(), 0u);
  EXPECT_EQ(pool.Allocate(), 0u);
  EXPECT_EQ(pool.Allocate(), 1u);
  EXPECT_EQ(pool.Allocate(), 2u);
  ASSERT_EQ(pools.created.size(), 1u);
  EXPECT_EQ(pools.created[0].max_sets, 256u);
  EXPECT_EQ(pools.created[0].sizes,
            (std::vector<std::pair<VkDescriptorType, uint32_t>>{{kImage, 256}}));
  const VkDescriptorSet set_1 = pool.GetSet(1);
  pool.Free(1);
  pool.Free(0);
  EXPECT_EQ(pool.Allocate(), 0u);  // last freed, first reused
  EXPECT_EQ(pool.Allocate(), 1u);
  EXPECT_EQ(pool.GetSet(1), set_1);
  size_t index = 0;
  for (int i = 3; i < 256; ++i) {
    index = pool.Allocate();
  }
  EXPECT_EQ(index, 255u);
  EXPECT_EQ(pools.created.size(), 1u);
  EXPECT_EQ(pool.Allocate(), 256u);
  EXPECT_EQ(pools.created.size(), 2u);
  EXPECT_NE(pool.GetSet(256), VK_NULL_HANDLE);
}

TEST_F(DescriptorSetAllocatorTest, SingleLayoutFailuresKeepSetsOfUsedPools) {
  PoolRecorder pools(device());
  LogCapture log;
  const VkDescriptorPoolSize per_set = {kImage, 2};
  VkDescriptorSetLayout layout = Layout({per_set});
  SingleLayoutDescriptorSetPool pool(device(), 4, 1, &per_set, layout);

  // A fresh pool that cannot give its first set is destroyed.
  pools.fail_allocation = true;
  EXPECT_EQ(pool.Allocate(), SingleLayoutDescriptorSetPool::kInvalidIndex);
  EXPECT_TRUE(
      log.Has("[error] [core] SingleLayoutDescriptorSetPool: Failed to allocate a descriptor set"));
  ASSERT_EQ(pools.created.size(), 1u);
  EXPECT_EQ(pools.destroyed.size(), 1u);

  // A pool that already gave sets is kept (its sets stay valid); the next call makes a new one.
  pools.fail_allocation = false;
  EXPECT_EQ(pool.Allocate(), 0u);
  pools.fail_allocation = true;
  EXPECT_EQ(pool.Allocate(), SingleLayoutDescriptorSetPool::kInvalidIndex);
  EXPECT_EQ(pools.destroyed.size(), 1u);
  pools.fail_allocation = false;
  EXPECT_EQ(pool.Allocate(), 1u);
  EXPECT_EQ(pools.created.size(), 3u);

  pools.fail_creation = true;
  for (int i = 0; i < 4; ++i) {
    pool.Allocate();
  }
  EXPECT_EQ(pool.Allocate(), SingleLayoutDescriptorSetPool::kInvalidIndex);
  EXPECT_TRUE(
      log.Has("[error] [core] SingleLayoutDescriptorSetPool: Failed to create a descriptor pool"));
}

}  // namespace
}  // namespace qov::ui::vulkan
