// Guest occlusion queries on the Vulkan command processor: the guest record's marker and words,
// the scale rule and saturation of a host count, the resources made at set-up (and the fake
// counts when they cannot be), and the sample-count event's begin, end and fall-backs on the set-up
// processor on lavapipe under the validation layer.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/log_capture.h"
#include "core/ring_buffer.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "graphics/vulkan/occlusion_query_record.h"
#include "graphics/vulkan/support/command_processor_harness.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "ui/vulkan/support/device_function_hook.h"

namespace qov::graphics::vulkan {

// The processor's query state and its private steps, for these tests.
class OcclusionQueryTestAccess {
 public:
  explicit OcclusionQueryTestAccess(VulkanCommandProcessor& processor) : p_(processor) {}

  // One sample-count event for the record at `address` (RB_SAMPLE_COUNT_ADDR) from a ring holding
  // its one data word.
  bool Event(uint32_t address, uint32_t initiator = 0x41) {
    p_.register_file().Set(reg::RB_SAMPLE_COUNT_ADDR, address);
    const uint32_t word = __builtin_bswap32(initiator);
    uint8_t bytes[4];
    std::memcpy(bytes, &word, 4);
    RingBuffer ring(bytes, 4);
    ring.set_write_offset(0);
    return static_cast<CommandProcessor&>(p_).ExecutePacketType3_EVENT_WRITE_ZPD(&ring, 0, 1);
  }
  void WriteResult(uint32_t address, uint64_t host_count) {
    p_.WriteOcclusionQueryResult(address, host_count);
  }
  void SetScale(uint32_t x, uint32_t y) {
    p_.draw_resolution_scale_x_ = x;
    p_.draw_resolution_scale_y_ = y;
  }
  void SetNextIndex(uint32_t index) { p_.occlusion_query_next_index_ = index; }

  uint8_t* physical() const { return p_.membase_; }
  bool usable() const { return p_.occlusion_queries_usable_; }
  bool active() const { return p_.occlusion_query_active_; }
  uint32_t active_index() const { return p_.occlusion_query_active_index_; }
  uint32_t next_index() const { return p_.occlusion_query_next_index_; }
  VkQueryPool pool() const { return p_.occlusion_query_pool_; }
  VkBuffer readback_buffer() const { return p_.occlusion_query_readback_buffer_; }
  VkDeviceSize readback_size() const { return p_.occlusion_query_readback_memory_size_; }
  bool mapped() const { return p_.occlusion_query_readback_mapping_ != nullptr; }
  // Fills the mapped read-back buffer with 0xAB bytes (lavapipe's memory is host-coherent), so
  // that a result the GPU did not copy reads as garbage.
  void PoisonReadback() {
    std::memset(const_cast<uint8_t*>(p_.occlusion_query_readback_mapping_), 0xAB,
                occlusion::kReadbackBufferSize);
  }
  uint64_t ReadbackSlot(uint32_t index) const {
    uint64_t value;
    std::memcpy(&value, p_.occlusion_query_readback_mapping_ + size_t{index} * 8, 8);
    return value;
  }

 private:
  VulkanCommandProcessor& p_;
};

namespace {

using testing::CommandProcessorHarness;
using ui::vulkan::VulkanDevice;
using ui::vulkan::testing::DeviceFunctionHook;

constexpr uint32_t kMarker = 0xFFFFFEED;
constexpr uint8_t kMarkerBytes[4] = {0xFF, 0xFF, 0xFE, 0xED};

// A record whose words are 0x11111111 * (i + 1) in guest byte order, with the end marker in the
// listed words.
std::array<uint8_t, 32> Record(std::initializer_list<int> marked) {
  std::array<uint8_t, 32> record;
  for (int i = 0; i < 8; ++i) {
    std::memset(record.data() + 4 * i, 0x11 * (i + 1), 4);
  }
  for (int i : marked) {
    std::memcpy(record.data() + 4 * i, kMarkerBytes, 4);
  }
  return record;
}

uint32_t LittleEndianWord(const uint8_t* record, int i) {
  const uint8_t* b = record + 4 * i;
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// The eight words of an answered record: `count` in words 0 and 4.
std::array<uint32_t, 8> Answer(uint32_t count) {
  return {count, 0, 0, 0, count, 0, 0, 0};
}
std::array<uint32_t, 8> Words(const uint8_t* record) {
  std::array<uint32_t, 8> words;
  for (int i = 0; i < 8; ++i) {
    words[i] = LittleEndianWord(record, i);
  }
  return words;
}

TEST(OcclusionRecord, EndMarkerInEitherPairAndTheAnswerWords) {
  struct Case {
    std::initializer_list<int> marked;
    bool ended;
  };
  for (const Case& c :
       {Case{{4, 5}, true}, Case{{2, 3}, true}, Case{{2, 3, 4, 5}, true}, Case{{4}, false},
        Case{{5}, false}, Case{{3, 4}, false}, Case{{0, 1}, false}, Case{{}, false}}) {
    EXPECT_EQ(occlusion::HasEndMarker(Record(c.marked).data()), c.ended)
        << "marked words: " << c.marked.size();
  }
  // The marker is the guest's big-endian value: its bytes swapped are not a marker.
  std::array<uint8_t, 32> swapped = Record({});
  const uint32_t host_marker = kMarker;
  std::memcpy(swapped.data() + 16, &host_marker, 4);
  std::memcpy(swapped.data() + 20, &host_marker, 4);
  EXPECT_FALSE(occlusion::HasEndMarker(swapped.data()));

  std::array<uint8_t, 32> record = Record({4, 5});
  occlusion::WriteCount(record.data(), 0x12345678);
  EXPECT_EQ(record[0], 0x78);
  EXPECT_EQ(record[3], 0x12);
  EXPECT_EQ(Words(record.data()), Answer(0x12345678));
  // The answer's count is not a marker: the record reads as not ended again.
  EXPECT_FALSE(occlusion::HasEndMarker(record.data()));
}

TEST(OcclusionRecord, ScaleRoundsToNearestWithoutOverflowAndSaturates) {
  struct Case {
    uint64_t count;
    uint32_t scale_x, scale_y;
    uint64_t scaled;
  };
  const Case cases[] = {
      {6, 2, 2, 2},
      {5, 2, 2, 1},
      {1, 2, 2, 0},
      {2, 2, 2, 1},  // halves round up
      {0, 3, 3, 0},
      {7, 1, 1, 7},
      {7, 0, 5, 7},  // an area of 0 is no scale
      {9, 3, 1, 3},
      {0xFFFFFFFFFFFFFFFFull, 2, 2, 0x4000000000000000ull},
      {0x8000000000000000ull, 3, 3, 0x0E38E38E38E38E39ull},
      {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF, 0xFFFFFFFF, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(occlusion::ScaleSampleCount(c.count, c.scale_x, c.scale_y), c.scaled)
        << std::hex << c.count << " at " << c.scale_x << "x" << c.scale_y;
  }
  EXPECT_EQ(occlusion::ClampSampleCount(0), 0u);
  EXPECT_EQ(occlusion::ClampSampleCount(0xFFFFFFFF), 0xFFFFFFFFu);
  EXPECT_EQ(occlusion::ClampSampleCount(0x100000000ull), 0xFFFFFFFFu);
  EXPECT_EQ(occlusion::ClampSampleCount(0x8000000000000000ull), 0xFFFFFFFFu);

  EXPECT_EQ(occlusion::TakeQueryIndex(0), 0u);
  EXPECT_EQ(occlusion::TakeQueryIndex(8191), 8191u);
  EXPECT_EQ(occlusion::TakeQueryIndex(8192), 0u);
  EXPECT_EQ(occlusion::TakeQueryIndex(0xFFFFFFFF), 0u);
}

class VulkanOcclusionQueryTest : public CommandProcessorHarness {
 protected:
  static constexpr uint32_t kRecordAddress = 0x00100000;
  static constexpr uint32_t kOtherAddress = 0x00100040;

  void TearDown() override {
    cvars::occlusion_query_enable = true;
    cvars::query_occlusion_fake_sample_count = 1000;
    CommandProcessorHarness::TearDown();
  }

  OcclusionQueryTestAccess Access() { return OcclusionQueryTestAccess(processor()); }
  uint8_t* At(uint32_t address) { return Access().physical() + address; }
  void Put(uint32_t address, std::initializer_list<int> marked) {
    const std::array<uint8_t, 32> record = Record(marked);
    std::memcpy(At(address), record.data(), record.size());
  }
  std::array<uint32_t, 8> WordsAt(uint32_t address) { return Words(At(address)); }
  bool Event(uint32_t address) {
    bool result = false;
    OnGpuThread([&] { result = Access().Event(address); });
    return result;
  }
  // The ids of the records in the processor's open stream, in order.
  std::vector<uint32_t> StreamIds() {
    std::vector<uint32_t> ids;
    const RecordedCommandBuffer& stream = processor().recorded_command_buffer();
    for (size_t i = 0; i < stream.size_words();) {
      const uint64_t header = stream.words()[i];
      ids.push_back(uint32_t(header));
      i += 1 + (header >> 32);
    }
    return ids;
  }
};

TEST_F(VulkanOcclusionQueryTest, SetUpMakesThePoolAndItsMappedBufferAndTearDownReleasesThem) {
  ASSERT_TRUE(SetUpContext());
  OcclusionQueryTestAccess access = Access();
  EXPECT_TRUE(access.usable());
  EXPECT_NE(access.pool(), VkQueryPool(VK_NULL_HANDLE));
  EXPECT_NE(access.readback_buffer(), VkBuffer(VK_NULL_HANDLE));
  EXPECT_GE(access.readback_size(), VkDeviceSize{8192 * 8});
  EXPECT_TRUE(access.mapped());
  EXPECT_FALSE(access.active());
  TearDownContext();
  EXPECT_FALSE(access.usable());
  EXPECT_EQ(access.pool(), VkQueryPool(VK_NULL_HANDLE));
  EXPECT_EQ(access.readback_buffer(), VkBuffer(VK_NULL_HANDLE));
  EXPECT_FALSE(access.mapped());
}

// Each resource that cannot be made leaves host queries off with its warning; the set-up goes on,
// and the base answers every event with the fake count in host byte order.
TEST_F(VulkanOcclusionQueryTest, ResourceFailuresLeaveFakeCountsAndNeverFailTheSetUp) {
  enum class Failing { kPool, kBuffer, kMap };
  struct Case {
    Failing failing;
    const char* message;
  };
  const Case cases[] = {
      {Failing::kPool, "Failed to create occlusion query pool, using fake sample counts"},
      {Failing::kBuffer, "Failed to create occlusion query readback buffer, using fake sample"},
      {Failing::kMap, "Failed to map occlusion query readback buffer, using fake sample counts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RecreateProcessor();
    qov::test::LogCapture log;
    VkBuffer readback_buffer = VK_NULL_HANDLE;
    VkDeviceMemory readback_memory = VK_NULL_HANDLE;
    {
      DeviceFunctionHook<&VulkanDevice::Functions::vkCreateQueryPool> pool_hook(
          device(), [&](VkDevice device, const VkQueryPoolCreateInfo* info,
                        const VkAllocationCallbacks* allocator, VkQueryPool* pool) {
            if (c.failing == Failing::kPool) {
              return VK_ERROR_OUT_OF_DEVICE_MEMORY;
            }
            return decltype(pool_hook)::Original()(device, info, allocator, pool);
          });
      DeviceFunctionHook<&VulkanDevice::Functions::vkCreateBuffer> buffer_hook(
          device(), [&](VkDevice device, const VkBufferCreateInfo* info,
                        const VkAllocationCallbacks* allocator, VkBuffer* buffer) {
            const bool readback =
                info->size == 0x10000 && info->usage == VK_BUFFER_USAGE_TRANSFER_DST_BIT;
            if (readback && c.failing == Failing::kBuffer) {
              return VK_ERROR_OUT_OF_DEVICE_MEMORY;
            }
            const VkResult result =
                decltype(buffer_hook)::Original()(device, info, allocator, buffer);
            if (readback) {
              readback_buffer = *buffer;
            }
            return result;
          });
      DeviceFunctionHook<&VulkanDevice::Functions::vkBindBufferMemory> bind_hook(
          device(),
          [&](VkDevice device, VkBuffer buffer, VkDeviceMemory memory, VkDeviceSize offset) {
            if (buffer == readback_buffer) {
              readback_memory = memory;
            }
            return decltype(bind_hook)::Original()(device, buffer, memory, offset);
          });
      DeviceFunctionHook<&VulkanDevice::Functions::vkMapMemory> map_hook(
          device(), [&](VkDevice device, VkDeviceMemory memory, VkDeviceSize offset,
                        VkDeviceSize size, VkMemoryMapFlags flags, void** data) {
            if (c.failing == Failing::kMap && memory == readback_memory) {
              return VK_ERROR_MEMORY_MAP_FAILED;
            }
            return decltype(map_hook)::Original()(device, memory, offset, size, flags, data);
          });
      ASSERT_TRUE(SetUpContext());
    }
    EXPECT_EQ(log.Count(c.message), 1u);
    OcclusionQueryTestAccess access = Access();
    EXPECT_FALSE(access.usable());
    EXPECT_EQ(access.pool(), VkQueryPool(VK_NULL_HANDLE));
    EXPECT_EQ(access.readback_buffer(), VkBuffer(VK_NULL_HANDLE));
    EXPECT_FALSE(access.mapped());

    Put(kRecordAddress, {4, 5});
    EXPECT_TRUE(Event(kRecordAddress));
    uint32_t word0;
    std::memcpy(&word0, At(kRecordAddress), 4);
    EXPECT_EQ(word0, 1000u);
    EXPECT_EQ(processor().register_file().Get(reg::VGT_EVENT_INITIATOR), 1u);
    TearDownContext();
  }
}

// With the setting off, the base serves the events and host queries stay as they are; a record
// running past the end of physical memory is never touched, with host queries on or off.
TEST_F(VulkanOcclusionQueryTest, SettingOffAndRecordsPastTheViewLeaveHostQueriesAlone) {
  ASSERT_TRUE(SetUpContext());
  cvars::occlusion_query_enable = false;
  Put(kRecordAddress, {4, 5});
  EXPECT_TRUE(Event(kRecordAddress));
  uint32_t word0;
  std::memcpy(&word0, At(kRecordAddress), 4);
  EXPECT_EQ(word0, 1000u);
  EXPECT_TRUE(Access().usable());
  EXPECT_FALSE(Access().active());

  for (bool enabled : {false, true}) {
    cvars::occlusion_query_enable = enabled;
    for (uint32_t address : {0x1FFFFFE1u, 0x1FFFFFF0u, 0x1FFFFFFCu, 0xFFFFFFF0u}) {
      qov::test::LogCapture log;
      const uint8_t* end = Access().physical() + 0x1FFFFFE0;
      std::array<uint8_t, 32> before;
      std::memcpy(before.data(), end, 32);
      processor().register_file().Set(reg::VGT_EVENT_INITIATOR, 0);
      EXPECT_TRUE(Event(address));
      EXPECT_TRUE(log.Has("runs past the end of physical memory")) << std::hex << address;
      EXPECT_EQ(std::memcmp(before.data(), end, 32), 0) << std::hex << address;
      EXPECT_EQ(processor().register_file().Get(reg::VGT_EVENT_INITIATOR), 1u);
    }
  }
  EXPECT_TRUE(Access().usable());
}

// A host count becomes the guest's record through the scale rule (2 x 2 turns 6 into 2 and 5 into
// 1), saturates at 32 bits, and is written little-endian into words 0 and 4; the last 32 bytes of
// physical memory take a record, a record within them that crosses the end is not written.
TEST_F(VulkanOcclusionQueryTest, ResultsFollowTheScaleRuleAndStayInsidePhysicalMemory) {
  ASSERT_TRUE(SetUpContext());
  struct Case {
    uint64_t host_count;
    uint32_t scale_x, scale_y;
    uint32_t address;
    bool written;
    uint32_t count;
  };
  const Case cases[] = {
      {6, 2, 2, kRecordAddress, true, 2},
      {5, 2, 2, kRecordAddress, true, 1},
      {6, 1, 1, kRecordAddress, true, 6},
      {6, 3, 1, kRecordAddress, true, 2},
      {0, 2, 2, kRecordAddress, true, 0},
      {0xFFFFFFFF, 1, 1, kRecordAddress, true, 0xFFFFFFFF},
      {0x100000000ull, 1, 1, kRecordAddress, true, 0xFFFFFFFF},
      {0x8000000000000000ull, 1, 1, kRecordAddress, true, 0xFFFFFFFF},
      {0x3FFFFFFFCull, 2, 2, kRecordAddress, true, 0xFFFFFFFF},
      {0x3FFFFFFF8ull, 2, 2, kRecordAddress, true, 0xFFFFFFFE},
      {7, 1, 1, 0x1FFFFFE0, true, 7},
      {7, 1, 1, 0x1FFFFFE4, false, 0},
      {7, 1, 1, 0x1FFFFFFC, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.host_count << " at " << c.scale_x << "x"
                                      << c.scale_y << " to " << c.address);
    const uint32_t probe = c.written ? c.address : 0x1FFFFFE0;
    Put(probe, {4, 5});
    const std::array<uint32_t, 8> before = WordsAt(probe);
    OnGpuThread([&] {
      OcclusionQueryTestAccess access = Access();
      access.SetScale(c.scale_x, c.scale_y);
      access.WriteResult(c.address, c.host_count);
      access.SetScale(1, 1);
    });
    EXPECT_EQ(WordsAt(probe), c.written ? Answer(c.count) : before);
  }
}

// Without set-up there is no texture cache and so no scale: the count goes through unchanged.
TEST_F(VulkanOcclusionQueryTest, NoScaleWithoutTheTextureCache) {
  Put(kRecordAddress, {});
  OnGpuThread([&] {
    OcclusionQueryTestAccess access = Access();
    access.SetScale(2, 2);
    access.WriteResult(kRecordAddress, 6);
    access.SetScale(1, 1);
  });
  EXPECT_EQ(WordsAt(kRecordAddress), Answer(6));
}

// An end with no query open turns host queries off and gets the fake count; from then on the base
// answers, and a begin opens nothing. A negative fake count leaves the record as it was.
TEST_F(VulkanOcclusionQueryTest, AnEndWithoutABeginTurnsHostQueriesOff) {
  ASSERT_TRUE(SetUpContext());
  Put(kRecordAddress, {4, 5});
  EXPECT_TRUE(Event(kRecordAddress));
  EXPECT_EQ(WordsAt(kRecordAddress), Answer(1000));
  EXPECT_FALSE(Access().usable());
  EXPECT_EQ(processor().register_file().Get(reg::VGT_EVENT_INITIATOR), 1u);

  Put(kRecordAddress, {});
  EXPECT_TRUE(Event(kRecordAddress));
  EXPECT_FALSE(Access().active());
  EXPECT_EQ(WordsAt(kRecordAddress), Answer(0));

  cvars::query_occlusion_fake_sample_count = -1;
  Put(kRecordAddress, {4, 5});
  const std::array<uint32_t, 8> before = WordsAt(kRecordAddress);
  EXPECT_TRUE(Event(kRecordAddress));
  EXPECT_EQ(WordsAt(kRecordAddress), before);
}

// A begin resets its query and begins it outside any render pass; the end copies the 64-bit
// result, waits for the GPU and answers the record from the result's slot. Without a draw in
// between, no sample passed.
TEST_F(VulkanOcclusionQueryTest, BeginAndEndAnswerTheHostCount) {
  ASSERT_TRUE(SetUpContext());
  Put(kRecordAddress, {});
  EXPECT_TRUE(Event(kRecordAddress));
  ASSERT_TRUE(Access().active());
  EXPECT_EQ(Access().active_index(), 0u);
  EXPECT_EQ(WordsAt(kRecordAddress), Words(Record({}).data()));
  const std::vector<uint32_t> ids = StreamIds();
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[ids.size() - 2], uint32_t(RecordedCommand::ResetQueryPool));
  EXPECT_EQ(ids[ids.size() - 1], uint32_t(RecordedCommand::BeginQuery));

  OnGpuThread([&] { Access().PoisonReadback(); });
  Put(kRecordAddress, {4, 5});
  EXPECT_TRUE(Event(kRecordAddress));
  EXPECT_EQ(WordsAt(kRecordAddress), Answer(0));
  // The GPU copied the one 64-bit result into its own slot and nothing else.
  EXPECT_EQ(Access().ReadbackSlot(0), 0u);
  EXPECT_EQ(Access().ReadbackSlot(1), 0xABABABABABABABABull);
  EXPECT_TRUE(Access().usable());
  EXPECT_FALSE(Access().active());
  EXPECT_EQ(Access().next_index(), 1u);
  EXPECT_FALSE(processor().submission_open());
  EXPECT_EQ(processor().GetSubmissionsInFlight(), 0u);
}

// The query after the pool's last one takes index 0 again, reset before it begins.
TEST_F(VulkanOcclusionQueryTest, TheQueryAfterThePoolsLastReusesIndexZeroAfterAReset) {
  ASSERT_TRUE(SetUpContext());
  OnGpuThread([&] { Access().SetNextIndex(8191); });
  for (uint32_t expected_index : {8191u, 0u}) {
    SCOPED_TRACE(expected_index);
    Put(kRecordAddress, {});
    EXPECT_TRUE(Event(kRecordAddress));
    ASSERT_TRUE(Access().active());
    EXPECT_EQ(Access().active_index(), expected_index);
    const RecordedCommandBuffer& stream = processor().recorded_command_buffer();
    // The last two records: the reset (header, pool, first and count) and the begin (header,
    // pool, query and flags).
    ASSERT_GE(stream.size_words(), 6u);
    const uint64_t* reset = stream.words() + stream.size_words() - 6;
    EXPECT_EQ(uint32_t(reset[0]), uint32_t(RecordedCommand::ResetQueryPool));
    EXPECT_EQ(reset[2], uint64_t{expected_index} | uint64_t{1} << 32);
    EXPECT_EQ(uint32_t(reset[3]), uint32_t(RecordedCommand::BeginQuery));
    EXPECT_EQ(reset[5], uint64_t{expected_index});

    OnGpuThread([&] { Access().PoisonReadback(); });
    Put(kRecordAddress, {2, 3});
    EXPECT_TRUE(Event(kRecordAddress));
    EXPECT_EQ(WordsAt(kRecordAddress), Answer(0));
    EXPECT_EQ(Access().ReadbackSlot(expected_index), 0u);
    EXPECT_EQ(Access().next_index(), expected_index + 1);
  }
  EXPECT_TRUE(Access().usable());
}

// Sequences outside one query at a time: the open query is ended unread, host queries go off for
// the run, the event's record gets the fake treatment, and the base answers every later event.
TEST_F(VulkanOcclusionQueryTest, SequencesOutsideOneQueryAtATimeFallBackToFakeCounts) {
  struct Case {
    const char* name;
    uint32_t second_address;
    std::initializer_list<int> second_marked;
    bool warns;
  };
  const Case cases[] = {
      {"a begin while a query is open", kRecordAddress, {}, true},
      {"a begin for another record", kOtherAddress, {}, false},
      {"an end for another record", kOtherAddress, {4, 5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecreateProcessor();
    ASSERT_TRUE(SetUpContext());
    qov::test::LogCapture log;
    Put(kRecordAddress, {});
    EXPECT_TRUE(Event(kRecordAddress));
    ASSERT_TRUE(Access().active());

    Put(c.second_address, c.second_marked);
    const bool second_ended = c.second_marked.size() != 0;
    if (c.second_address != kRecordAddress) {
      Put(kRecordAddress, {});
    }
    EXPECT_TRUE(Event(c.second_address));
    EXPECT_FALSE(Access().usable());
    EXPECT_FALSE(Access().active());
    EXPECT_EQ(Access().next_index(), 0u);
    EXPECT_EQ(WordsAt(c.second_address), Answer(second_ended ? 1000 : 0));
    if (c.second_address != kRecordAddress) {
      EXPECT_EQ(WordsAt(kRecordAddress), Words(Record({}).data()));
    }
    EXPECT_EQ(log.Count("Occlusion query begin issued while another query is active"),
              c.warns ? 1u : 0u);
    // The ended query went to the GPU with its end.
    EXPECT_FALSE(processor().submission_open());

    // From now on: the base, with no query opened and no warning.
    Put(kRecordAddress, {});
    EXPECT_TRUE(Event(kRecordAddress));
    EXPECT_TRUE(Event(kRecordAddress));
    EXPECT_FALSE(Access().active());
    Put(kRecordAddress, {4, 5});
    EXPECT_TRUE(Event(kRecordAddress));
    uint32_t word0;
    std::memcpy(&word0, At(kRecordAddress), 4);
    EXPECT_EQ(word0, 1000u);
    EXPECT_EQ(log.Count("Occlusion query begin issued while another query is active"),
              c.warns ? 1u : 0u);
    TearDownContext();
  }
}

// With a negative fake count the fall-backs leave both records as the guest wrote them, while the
// open query still ends and host queries go off.
TEST_F(VulkanOcclusionQueryTest, ANegativeFakeCountLeavesRecordsUntouchedOnTheFallBacks) {
  ASSERT_TRUE(SetUpContext());
  cvars::query_occlusion_fake_sample_count = -1;
  Put(kRecordAddress, {});
  EXPECT_TRUE(Event(kRecordAddress));
  ASSERT_TRUE(Access().active());
  Put(kOtherAddress, {4, 5});
  EXPECT_TRUE(Event(kOtherAddress));
  EXPECT_FALSE(Access().active());
  EXPECT_FALSE(Access().usable());
  EXPECT_EQ(WordsAt(kRecordAddress), Words(Record({}).data()));
  EXPECT_EQ(WordsAt(kOtherAddress), Words(Record({4, 5}).data()));
}

// A submission that ends between a begin and its end (a ring batch's end) ends the query with its
// command buffer; the guest's end then finds none open and gets the fake count.
TEST_F(VulkanOcclusionQueryTest, ASubmissionEndBetweenBeginAndEndEndsTheQueryUnread) {
  ASSERT_TRUE(SetUpContext());
  Put(kRecordAddress, {});
  EXPECT_TRUE(Event(kRecordAddress));
  ASSERT_TRUE(Access().active());
  bool ended = false;
  OnGpuThread([&] { ended = processor().EndSubmission(false); });
  EXPECT_TRUE(ended);
  EXPECT_FALSE(Access().active());
  EXPECT_TRUE(Access().usable());

  Put(kRecordAddress, {4, 5});
  EXPECT_TRUE(Event(kRecordAddress));
  EXPECT_EQ(WordsAt(kRecordAddress), Answer(1000));
  EXPECT_FALSE(Access().usable());
}

// A tear-down with a query open ends it with the open submission before the pool goes; the
// layer sees no query left active and every object gone.
TEST_F(VulkanOcclusionQueryTest, TearDownWithAQueryOpen) {
  ASSERT_TRUE(SetUpContext());
  Put(kRecordAddress, {});
  EXPECT_TRUE(Event(kRecordAddress));
  ASSERT_TRUE(Access().active());
  TearDownContext();
  EXPECT_FALSE(Access().active());
  EXPECT_FALSE(Access().usable());
  EXPECT_EQ(Access().pool(), VkQueryPool(VK_NULL_HANDLE));

  // A new set-up starts over with host queries usable.
  ASSERT_TRUE(SetUpContext());
  EXPECT_TRUE(Access().usable());
  EXPECT_EQ(Access().next_index(), 0u);
  Put(kRecordAddress, {});
  EXPECT_TRUE(Event(kRecordAddress));
  Put(kRecordAddress, {4, 5});
  EXPECT_TRUE(Event(kRecordAddress));
  EXPECT_EQ(WordsAt(kRecordAddress), Answer(0));
}

}  // namespace
}  // namespace qov::graphics::vulkan
