// The pipeline cache's storage files: what a first run writes and a second run reads back, the
// literal headers, damaged and foreign files cut back to what verifies, the two render target
// paths kept apart, an unusable folder, the writer under a producer that never pauses, and the
// parallel load loop.
#include "graphics/vulkan/vulkan_pipeline_storage.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <xxhash.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/log_capture.h"
#include "common/temp_folder.h"

namespace qov::graphics::vulkan {
namespace {

// The folder cases in UnusableFoldersTurnStorageOff spell this value out in their file names as
// 6E1F0C37, so changing it here means changing those literals too.
constexpr uint32_t kTitle = 0x6E1F0C37;

// Builds a recognisable description from a seed. Byte i is seed * 31 + i * 7 cut to eight bits, so
// seed 1 starts 31, 38, 45. Since 31 is odd, seeds give different contents unless they are equal
// modulo 256; seeds 0 and 256 give the same bytes.
StoredPipelineDescription Description(uint32_t seed) {
  StoredPipelineDescription description;
  for (size_t i = 0; i < description.size(); ++i) {
    description[i] = uint8_t(seed * 31 + i * 7);
  }
  return description;
}

// Guest-order microcode words and their hash, as the guest's ring hands them over.
struct GuestShader {
  Shader::Type type;
  std::vector<uint32_t> guest_dwords;
  // Hashes the words as the guest stores them, before any byte swap. The storage file keeps this
  // value as the record's check value, so it has to be taken over the same bytes that are written.
  uint64_t hash() const { return XXH3_64bits(guest_dwords.data(), guest_dwords.size() * 4); }
};

// The three shaders cover both types and the empty case. Their records take 28, 12 and 20 bytes,
// so with the 8 byte header a full shader file is 68 bytes long. The damage cases rely on this
// order and on these sizes.
const std::vector<GuestShader>& GuestShaders() {
  static const std::vector<GuestShader> shaders = {
      {Shader::Type::kVertex, {0x00000001, 0x12345678, 0xFFFFFFFF, 0x80000000}},
      {Shader::Type::kPixel, {}},  // a record of 12 bytes
      {Shader::Type::kPixel, {0xDEADBEEF, 0x00000000}},
  };
  return shaders;
}

// The cache's shader map, as far as the storage sees it.
class ShaderMap {
 public:
  Shader* Load(Shader::Type type, const uint32_t* guest_dwords, uint32_t count, uint64_t hash) {
    // Looks up by hash alone and creates the shader only when the slot is new. Returning the
    // existing object matters: it carries the storage mark that keeps a shader from being written
    // twice, which a fresh object would lose.
    auto& shader = shaders_[hash];
    if (!shader) {
      shader = std::make_unique<Shader>(type, hash, guest_dwords, count, true);
    }
    return shader.get();
  }
  // Goes through the same Load that the storage hook uses, so a shader read from the file and one
  // added by a test end up as the same object.
  Shader& Add(const GuestShader& guest) {
    return *Load(guest.type, guest.guest_dwords.data(), uint32_t(guest.guest_dwords.size()),
                 guest.hash());
  }
  Shader* Find(uint64_t hash) const {
    auto it = shaders_.find(hash);
    return it == shaders_.end() ? nullptr : it->second.get();
  }
  size_t size() const { return shaders_.size(); }

 private:
  // Holding the shaders through unique_ptr keeps their addresses fixed when the map rehashes, so
  // references returned by Add stay valid while more shaders are added.
  std::unordered_map<uint64_t, std::unique_ptr<Shader>> shaders_;
};

class PipelineStorageTest : public ::testing::Test {
 protected:
  // Nothing creates this folder up front; a first Open has to make it and the folders below it.
  std::filesystem::path root() const { return folder_ / "cache"; }
  std::filesystem::path PipelinePath(bool interlock = false) const {
    return ShaderStorageFolder(root()) / PipelineStorageFileName(kTitle, interlock);
  }
  std::filesystem::path ShaderPath() const {
    return ShaderStorageFolder(root()) / ShaderStorageFileName(kTitle);
  }

  // An empty `supported` accepts every description. The load hook captures the map by reference,
  // so the map must outlive the storage using the hooks; the tests declare the map before the
  // storage for that reason.
  PipelineStorage::Hooks Hooks(
      ShaderMap& map, std::function<bool(const StoredPipelineDescription&)> supported = {}) {
    PipelineStorage::Hooks hooks;
    hooks.is_supported =
        supported ? supported : [](const StoredPipelineDescription&) { return true; };
    hooks.load_shader = [&map](Shader::Type type, const uint32_t* dwords, uint32_t count,
                               uint64_t hash) { return map.Load(type, dwords, count, hash); };
    return hooks;
  }

  // A first run: `descriptions` descriptions and every guest shader stored, on the host render
  // target path unless told otherwise.
  void WriteFirstRun(uint32_t descriptions, bool interlock = false) {
    ShaderMap map;
    PipelineStorage storage;
    PipelineStorage::LoadResult result;
    // A failed ASSERT in a helper returns from the helper only, so the calling test goes on and
    // fails at its own checks.
    ASSERT_TRUE(storage.Open(root(), kTitle, interlock, Hooks(map), result));
    storage.StartWriting();
    for (const GuestShader& guest : GuestShaders()) {
      storage.QueueShader(map.Add(guest));
    }
    // Seeds run upwards from 0, so record i in the file is Description(i), which lets the tests
    // check the load order by index.
    for (uint32_t i = 0; i < descriptions; ++i) {
      storage.QueueDescription(Description(i));
    }
    storage.RequestFlushes();
    storage.Close();
  }

  struct Load {
    PipelineStorage::LoadResult result;
    uint64_t pipeline_length = 0;
    uint64_t shader_length = 0;
  };
  // A later run's open, and the lengths of both files once it writes.
  Load OpenAgain(ShaderMap& map, bool interlock = false) {
    Load load;
    PipelineStorage storage;
    // EXPECT is used because ASSERT needs a function returning void. If Open fails, the file sizes
    // are still read below, and file_size throws when a file is missing.
    EXPECT_TRUE(storage.Open(root(), kTitle, interlock, Hooks(map), load.result));
    storage.StartWriting();
    storage.Close();
    // The lengths are read only after Close, when any cut and any rewritten header have reached
    // the files.
    load.pipeline_length = std::filesystem::file_size(PipelinePath(interlock));
    load.shader_length = std::filesystem::file_size(ShaderPath());
    return load;
  }

  // GoogleTest builds a new fixture object for each test, so tests start with their own folder,
  // while loops inside one test keep working on the same files.
  test::TempFolder folder_{"qov-pstore"};
};

// ru_maxrss is the highest resident size the process has ever had, given in KiB on Linux. It never
// falls, so the difference of two readings shows only growth beyond the earlier peak.
long PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A record is an 8 byte hash, a 4 byte word holding type and count, then 4 bytes per microcode
// word: 28 bytes for four words and 12 for none.
uint64_t ShaderRecordSize(const GuestShader& guest) {
  return 12 + 4 * guest.guest_dwords.size();
}

uint64_t AllShadersLength() {
  uint64_t length = kShaderStorageHeaderSize;
  for (const GuestShader& guest : GuestShaders()) {
    length += ShaderRecordSize(guest);
  }
  return length;
}

TEST_F(PipelineStorageTest, FirstRunWritesHeadersAndRecordsThatAFreshRunLoadsInOrder) {
  WriteFirstRun(3);
  const std::string pipelines = test::ReadWholeFile(PipelinePath());
  const std::string shaders = test::ReadWholeFile(ShaderPath());
  // The explicit length of 12 is needed because the header contains zero bytes, at which a plain
  // literal would end. The fields are the magic at 0, the path flag at 4 and the version at 8.
  EXPECT_EQ(pipelines.substr(0, 12), std::string("QVPS\0\0\0\0\x20\x26\x09\x26", 12));
  EXPECT_EQ(shaders.substr(0, 8), std::string("QVSH\x20\x20\x12\x19", 8));
  ASSERT_EQ(pipelines.size(), 12 + 3 * 68u);
  ASSERT_EQ(shaders.size(), AllShadersLength());
  // A record: the check value, then the description as in memory.
  const StoredPipelineDescription second = Description(1);
  uint64_t check;
  // Skips the 12 byte header and the first 68 byte record, so the second record starts at 80: its
  // check value fills bytes 80 to 87 and its 60 byte description starts at 88.
  std::memcpy(&check, pipelines.data() + 12 + 68, 8);
  EXPECT_EQ(check, XXH3_64bits(second.data(), second.size()));
  EXPECT_EQ(std::memcmp(pipelines.data() + 12 + 68 + 8, second.data(), 60), 0);
  // A shader record: the guest's hash, the type bit over the count, the words in guest order.
  const GuestShader& pixel = GuestShaders()[2];
  const size_t at = 8 + ShaderRecordSize(GuestShaders()[0]) + ShaderRecordSize(GuestShaders()[1]);
  uint32_t type_and_count;
  std::memcpy(&check, shaders.data() + at, 8);
  std::memcpy(&type_and_count, shaders.data() + at + 8, 4);
  EXPECT_EQ(check, pixel.hash());
  // The top bit marks a pixel shader and the low 31 bits hold the word count, here 2.
  EXPECT_EQ(type_and_count, 0x80000002u);
  EXPECT_EQ(std::memcmp(shaders.data() + at + 12, pixel.guest_dwords.data(), 8), 0);

  ShaderMap map;
  test::LogCapture log(spdlog::level::info);
  PipelineStorage storage;
  PipelineStorage::LoadResult result;
  ASSERT_TRUE(storage.Open(root(), kTitle, false, Hooks(map), result));
  ASSERT_EQ(result.kept.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(result.kept[i], Description(i));
  }
  EXPECT_EQ(result.corrupted + result.unsupported, 0u);
  EXPECT_EQ(result.shaders_loaded, GuestShaders().size());
  for (const GuestShader& guest : GuestShaders()) {
    const Shader* shader = map.Find(guest.hash());
    ASSERT_NE(shader, nullptr);
    EXPECT_EQ(shader->type(), guest.type);
    // The file holds guest-order words while the shader exposes host-order ones, so each word is
    // swapped before comparing: 0x12345678 becomes 0x78563412.
    std::vector<uint32_t> host(guest.guest_dwords);
    for (uint32_t& word : host) {
      word = __builtin_bswap32(word);
    }
    EXPECT_EQ(shader->ucode_data(), host);
  }
  storage.StartWriting();
  storage.LogLoad(3, result.shaders_loaded, 1.5);
  // Loaded shaders carry this run's mark: used again, none is written a second time, and a new
  // description goes after the old ones.
  for (const GuestShader& guest : GuestShaders()) {
    // Add finds the objects the load hook created. If their marks were ignored, the three records
    // would be appended again and the shader file would grow from 68 to 128 bytes.
    storage.QueueShader(map.Add(guest));
  }
  storage.QueueDescription(Description(7));
  storage.Close();
  EXPECT_TRUE(log.Has("Loaded 3 pipelines and 3 shaders from storage in 1.5 ms; pipeline file: "));
  EXPECT_FALSE(log.Has("filtering"));
  EXPECT_EQ(std::filesystem::file_size(ShaderPath()), AllShadersLength());
  EXPECT_EQ(std::filesystem::file_size(PipelinePath()), 12 + 4 * 68u);
}

TEST_F(PipelineStorageTest, EmptyOrMissingFilesGetHeadersOnly) {
  // The first pass starts with no folder at all. The second replaces the header-only files left by
  // the first with empty ones, so both ways of having no header are covered.
  for (bool create_empty : {false, true}) {
    SCOPED_TRACE(create_empty);
    if (create_empty) {
      std::filesystem::create_directories(ShaderStorageFolder(root()));
      test::WriteWholeFile(PipelinePath(), "");
      test::WriteWholeFile(ShaderPath(), "");
    }
    ShaderMap map;
    const Load load = OpenAgain(map);
    EXPECT_TRUE(load.result.kept.empty());
    EXPECT_EQ(load.pipeline_length, 12u);
    EXPECT_EQ(load.shader_length, 8u);
  }
}

// A damaged or foreign file is cut back to what verifies; the other file is not touched.
TEST_F(PipelineStorageTest, DamagedFilesAreCutToTheirVerifiedRecords) {
  const uint64_t shader0 = 8 + ShaderRecordSize(GuestShaders()[0]);
  const uint64_t all_shaders = AllShadersLength();
  // Overwrites four bytes in place without changing the length, so `at` + 4 must lie within the
  // string. A value lands in host byte order, as the file's own fields do.
  auto put_u32 = [](std::string& bytes, size_t at, uint32_t value) {
    std::memcpy(bytes.data() + at, &value, 4);
  };
  // `damage` edits copies of the good contents. The remaining fields say what the next open must
  // report and how long both files must be afterwards.
  struct Case {
    const char* name;
    std::function<void(std::string& pipelines, std::string& shaders)> damage;
    size_t kept;
    uint32_t corrupted;
    uint64_t pipeline_length;
    uint32_t shaders_loaded;
    uint64_t shader_length;
  };
  // Loading stops at the first record that fails, and everything from there on is cut. With the
  // middle description damaged, one is kept and two count as corrupted, the bad one and the good
  // one behind it, leaving 12 + 68 = 80 bytes. An incomplete tail is cut without counting as
  // corrupted. A wrong header field drops all records of that file only. A flipped bit in the
  // first shader's last word likewise drops all three shaders and leaves 8 bytes.
  const Case cases[] = {
      {"pipeline tail of 30 bytes", [](std::string& p, std::string&) { p += std::string(30, 'x'); },
       3, 0, 12 + 3 * 68, 3, all_shaders},
      {"pipeline tail of 67 bytes", [](std::string& p, std::string&) { p.resize(p.size() - 1); }, 2,
       0, 12 + 2 * 68, 3, all_shaders},
      {"bad check value in the middle", [](std::string& p, std::string&) { p[12 + 68 + 20] ^= 1; },
       1, 2, 12 + 68, 3, all_shaders},
      {"wrong magic", [&](std::string& p, std::string&) { put_u32(p, 0, 0x53505652); }, 0, 0, 12, 3,
       all_shaders},
      {"wrong path flag", [&](std::string& p, std::string&) { put_u32(p, 4, 1); }, 0, 0, 12, 3,
       all_shaders},
      {"wrong version", [&](std::string& p, std::string&) { put_u32(p, 8, 0x26092621); }, 0, 0, 12,
       3, all_shaders},
      {"header only, 11 bytes", [](std::string& p, std::string&) { p.resize(11); }, 0, 0, 12, 3,
       all_shaders},
      // A count the file cannot hold is the torn tail, before anything is allocated for it.
      {"appended shader of 0x7FFFFFFF dwords",
       [](std::string&, std::string& s) {
         // The pixel bit together with the largest 31 bit count claims a record of about 8 GiB
         // with just 64 bytes behind it. The three good records before it must survive.
         s += std::string("\0\0\0\0\0\0\0\0\xFF\xFF\xFF\xFF", 12) + std::string(64, '\0');
       },
       3, 0, 12 + 3 * 68, 3, all_shaders},
      {"second shader's count 0x7FFFFFFF",
       [&](std::string&, std::string& s) { put_u32(s, shader0 + 8, 0x7FFFFFFF); }, 3, 0,
       12 + 3 * 68, 1, shader0},
      {"last shader's count one too many",
       [&](std::string&, std::string& s) {
         // The last record starts 20 bytes before the end and its count sits 8 bytes into it.
         // Claiming three words needs 24 bytes where 20 remain, so the record is dropped and 48
         // bytes are left.
         put_u32(s, s.size() - ShaderRecordSize(GuestShaders()[2]) + 8, 0x80000003);
       },
       3, 0, 12 + 3 * 68, 2, all_shaders - ShaderRecordSize(GuestShaders()[2])},
      {"torn last shader", [](std::string&, std::string& s) { s.resize(s.size() - 2); }, 3, 0,
       12 + 3 * 68, 2, all_shaders - ShaderRecordSize(GuestShaders()[2])},
      {"bad shader check value", [&](std::string&, std::string& s) { s[shader0 - 1] ^= 0x40; }, 3,
       0, 12 + 3 * 68, 0, 8},
      {"wrong shader version", [&](std::string&, std::string& s) { put_u32(s, 4, 0x19122021); }, 3,
       0, 12 + 3 * 68, 0, 8},
      {"shader header of 0 bytes", [](std::string&, std::string& s) { s.clear(); }, 3, 0,
       12 + 3 * 68, 0, 8},
  };
  WriteFirstRun(3);
  const std::string good_pipelines = test::ReadWholeFile(PipelinePath());
  const std::string good_shaders = test::ReadWholeFile(ShaderPath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are restored for each case, because opening the previous case's files cut them.
    std::string pipelines = good_pipelines;
    std::string shaders = good_shaders;
    c.damage(pipelines, shaders);
    ASSERT_TRUE(test::WriteWholeFile(PipelinePath(), pipelines));
    ASSERT_TRUE(test::WriteWholeFile(ShaderPath(), shaders));
    ShaderMap map;
    // Read after the files are in place, so the difference covers the open alone. The limit of 64
    // * 1024 KiB is 64 MiB, far below what the oversized counts would ask for.
    const long peak_before = PeakResidentKiB();
    const Load load = OpenAgain(map);
    // Nothing is allocated for what a record claims beyond the file.
    EXPECT_LT(PeakResidentKiB() - peak_before, 64 * 1024);
    EXPECT_EQ(load.result.kept.size(), c.kept);
    EXPECT_EQ(load.result.corrupted, c.corrupted);
    EXPECT_EQ(load.pipeline_length, c.pipeline_length);
    EXPECT_EQ(load.result.shaders_loaded, c.shaders_loaded);
    EXPECT_EQ(map.size(), c.shaders_loaded);
    EXPECT_EQ(load.shader_length, c.shader_length);
    // What is left is a file the next run takes whole.
    const std::string cut = test::ReadWholeFile(PipelinePath());
    EXPECT_EQ(cut.substr(0, 12), good_pipelines.substr(0, 12));
    ShaderMap again;
    // The second open proves the cut was made on disk: the same records load and nothing is
    // reported as corrupted any more.
    const Load next = OpenAgain(again);
    EXPECT_EQ(next.result.kept.size(), c.kept);
    EXPECT_EQ(next.result.corrupted, 0u);
    EXPECT_EQ(next.result.shaders_loaded, c.shaders_loaded);
    EXPECT_EQ(next.shader_length, c.shader_length);
  }
}

TEST_F(PipelineStorageTest, UnsupportedDescriptionsAreSkippedButStayInTheFile) {
  WriteFirstRun(3);
  ShaderMap map;
  test::LogCapture log(spdlog::level::info);
  PipelineStorage storage;
  PipelineStorage::LoadResult result;
  ASSERT_TRUE(storage.Open(root(), kTitle, false,
                           Hooks(map,
                                 [](const StoredPipelineDescription& description) {
                                   // Rejects the middle record, so the test sees whether loading
                                   // goes on past an unsupported description, unlike past a
                                   // corrupted one.
                                   return description != Description(1);
                                 }),
                           result));
  storage.StartWriting();
  storage.Close();
  ASSERT_EQ(result.kept.size(), 2u);
  // Kept descriptions close up over the skipped one, so an index into `kept` is not a record
  // number in the file.
  EXPECT_EQ(result.kept[1], Description(2));
  EXPECT_EQ(result.unsupported, 1u);
  EXPECT_TRUE(
      log.Has("VulkanPipelineCache: Pipeline storage filtering kept 2 descriptions "
              "(skipped 1 unsupported, 0 corrupted)"));
  EXPECT_EQ(std::filesystem::file_size(PipelinePath()), 12 + 3 * 68u);
}

TEST_F(PipelineStorageTest, InterlockAndHostRenderTargetPathsKeepTheirOwnFiles) {
  WriteFirstRun(3, false);
  WriteFirstRun(1, true);
  // The host path is opened again after the interlock path to show that using one leaves the
  // other's records alone. With a shared file, the differing flag at offset 4 would make each open
  // discard the other's records.
  for (bool interlock : {false, true, false}) {
    SCOPED_TRACE(interlock);
    ShaderMap map;
    const Load load = OpenAgain(map, interlock);
    EXPECT_EQ(load.result.kept.size(), interlock ? 1u : 3u);
    EXPECT_EQ(load.result.corrupted, 0u);
    EXPECT_EQ(test::ReadWholeFile(PipelinePath(interlock)).substr(4, 4),
              std::string(interlock ? "\1\0\0\0" : "\0\0\0\0", 4));
  }
}

// Neither a cache folder that is a file nor a shareable folder that is one throws; both leave
// storage off with the reason logged, and queueing then does nothing.
TEST_F(PipelineStorageTest, UnusableFoldersTurnStorageOff) {
  // A trailing slash in `file` asks for a folder at that path; without it a plain file is put
  // there. `message` is the failure that must be logged, which tells apart the step that creates
  // the folder and the two that open the files.
  struct Case {
    const char* name;
    std::filesystem::path file;
    const char* message;
  };
  const Case cases[] = {
      {"cache folder is a file", "cache", "shareable shader storage directory"},
      {"folder under a file", "cache/shaders", "shareable shader storage directory"},
      {"shareable is a file", "cache/shaders/shareable",
       "Failed to open the Vulkan pipeline description storage file"},
      {"pipeline file is a folder", "cache/shaders/shareable/6E1F0C37.fbo.vk.xpso/",
       "Failed to open the Vulkan pipeline description storage file"},
      {"shader file is a folder", "cache/shaders/shareable/6E1F0C37.xsh/",
       "Failed to open the guest shader storage file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder folder("qov-pstore-bad");
    const std::filesystem::path root = folder / "cache";
    if (c.file.string().back() == '/') {
      std::filesystem::create_directories(folder / c.file);
    } else {
      ASSERT_FALSE(folder.Write(c.file, "not a folder").empty());
    }
    ShaderMap map;
    test::LogCapture log(spdlog::level::info);
    PipelineStorage storage;
    PipelineStorage::LoadResult result;
    EXPECT_FALSE(storage.Open(root, kTitle, false, Hooks(map), result));
    // Storage is all or nothing: in the last case only the shader file is unusable, yet
    // descriptions are not stored either.
    EXPECT_FALSE(storage.is_open());
    EXPECT_TRUE(log.Has(c.message)) << testing::PrintToString(log.Lines());
    EXPECT_TRUE(log.Has("persistent shader storage will be disabled"));
    storage.StartWriting();
    storage.QueueShader(map.Add(GuestShaders()[0]));
    storage.QueueDescription(Description(0));
    storage.RequestFlushes();
    storage.Close();
    // 0xFFFFFFFF is the mark of a shader no storage generation has taken. Finding it here shows
    // that QueueShader returned before marking the shader.
    EXPECT_EQ(map.Find(GuestShaders()[0].hash())->ucode_storage_index(), 0xFFFFFFFFu);
  }
}

// The GPU thread queues without pause while the writer drains and flushes, and storage closes
// with records still queued: every record reaches the file once, in order.
TEST_F(PipelineStorageTest, CloseWritesEverythingQueuedWhileTheWriterRuns) {
  // Descriptions repeat every 256 seeds, so this also checks that equal descriptions are each
  // stored and loaded rather than merged.
  constexpr uint32_t kRecords = 5000;
  {
    ShaderMap map;
    PipelineStorage storage;
    PipelineStorage::LoadResult result;
    ASSERT_TRUE(storage.Open(root(), kTitle, false, Hooks(map), result));
    storage.StartWriting();
    for (uint32_t i = 0; i < kRecords; ++i) {
      storage.QueueDescription(Description(i));
      // Requests a flush at 0, 97 and so on up to 4947. The last 52 descriptions are queued with
      // no request after them, so only Close can bring them to the file.
      if (i % 97 == 0) {
        storage.RequestFlushes();
      }
      if (i < GuestShaders().size()) {
        storage.QueueShader(map.Add(GuestShaders()[i]));
      }
    }
    storage.Close();
  }
  ShaderMap map;
  const Load load = OpenAgain(map);
  ASSERT_EQ(load.result.kept.size(), kRecords);
  EXPECT_EQ(load.result.corrupted, 0u);
  // Checks a sample of the order. A lost or repeated record would shift those behind it by one,
  // changing every byte by 31 modulo 256, so the next sampled index would show it.
  for (uint32_t i = 0; i < kRecords; i += 499) {
    EXPECT_EQ(load.result.kept[i], Description(i));
  }
  EXPECT_EQ(load.result.shaders_loaded, GuestShaders().size());
}

// A submission end's flush request makes what was queued reach the file while storage stays
// open, so a process that dies later keeps it.
TEST_F(PipelineStorageTest, FlushRequestsReachTheFileWhileOpen) {
  ShaderMap map;
  PipelineStorage storage;
  PipelineStorage::LoadResult result;
  ASSERT_TRUE(storage.Open(root(), kTitle, false, Hooks(map), result));
  storage.StartWriting();
  storage.QueueShader(map.Add(GuestShaders()[0]));
  for (uint32_t i = 0; i < 3; ++i) {
    storage.QueueDescription(Description(i));
  }
  storage.RequestFlushes();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The writer runs on its own thread, so the sizes are polled until they match, 216 and 36 bytes,
  // or ten seconds pass. The checks after the loop then report the actual sizes on a timeout.
  while ((std::filesystem::file_size(PipelinePath()) != 12 + 3 * 68u ||
          std::filesystem::file_size(ShaderPath()) != 8 + ShaderRecordSize(GuestShaders()[0])) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(std::filesystem::file_size(PipelinePath()), 12 + 3 * 68u);
  EXPECT_EQ(std::filesystem::file_size(ShaderPath()), 8 + ShaderRecordSize(GuestShaders()[0]));
  storage.Close();
}

// Opening again shuts the previous storage down first and starts a new generation: a shader
// written in the first is counted as loaded in the second and not written again, while one that
// was never stored is written once.
TEST_F(PipelineStorageTest, ReopeningStartsANewGeneration) {
  ShaderMap map;
  PipelineStorage storage;
  PipelineStorage::LoadResult result;
  ASSERT_TRUE(storage.Open(root(), kTitle, false, Hooks(map), result));
  const uint32_t first_generation = storage.generation();
  storage.StartWriting();
  Shader& stored = map.Add(GuestShaders()[0]);
  storage.QueueShader(stored);
  storage.QueueDescription(Description(0));
  // The mark is set while queueing, not once the record is written, so queueing the same shader
  // again straight away is already a no-op.
  EXPECT_EQ(stored.ucode_storage_index(), first_generation);

  // There is no Close before this call. The counts below hold only if Open first writes out what
  // the previous generation still had queued and then reads the files.
  ASSERT_TRUE(storage.Open(root(), kTitle, false, Hooks(map), result));
  EXPECT_NE(storage.generation(), first_generation);
  EXPECT_EQ(result.kept.size(), 1u);
  EXPECT_EQ(result.shaders_loaded, 1u);
  // The load hook finds this same object by its hash, so loading renews its mark for the new
  // generation. With the old mark it would count as not stored and be appended again.
  EXPECT_EQ(stored.ucode_storage_index(), storage.generation());
  storage.StartWriting();
  storage.QueueShader(stored);
  storage.QueueShader(map.Add(GuestShaders()[2]));
  // Add returns the object queued on the line before, now marked, so the shader file gains one 20
  // byte record and ends at 8 + 28 + 20 = 56 bytes.
  storage.QueueShader(map.Add(GuestShaders()[2]));
  storage.Close();
  EXPECT_EQ(std::filesystem::file_size(ShaderPath()),
            8 + ShaderRecordSize(GuestShaders()[0]) + ShaderRecordSize(GuestShaders()[2]));
}

TEST(PipelineStorageNamesTest, TitleIdsFormatAsEightUpperCaseDigits) {
  struct Case {
    uint32_t title;
    bool interlock;
    const char* pipelines;
    const char* shaders;
  };
  // The cases cover zero padding, the largest id and upper-case letters. `fbo` stands in the name
  // for the host render target path and `fsi` for interlock, while the shader file name does not
  // depend on the path.
  for (const Case& c : {Case{0, false, "00000000.fbo.vk.xpso", "00000000.xsh"},
                        Case{0xFFFFFFFF, true, "FFFFFFFF.fsi.vk.xpso", "FFFFFFFF.xsh"},
                        Case{0x4D5307E6, false, "4D5307E6.fbo.vk.xpso", "4D5307E6.xsh"}}) {
    EXPECT_EQ(PipelineStorageFileName(c.title, c.interlock), c.pipelines);
    EXPECT_EQ(ShaderStorageFileName(c.title), c.shaders);
  }
  EXPECT_EQ(ShaderStorageFolder("cache"), std::filesystem::path("cache/shaders/shareable"));
}

TEST(PipelineLoadThreadsTest, EveryIndexRunsOnceAndOnlySuccessesCount) {
  struct Case {
    size_t count;
    uint32_t threads;
  };
  for (const Case c : {Case{0, 4}, Case{1, 4}, Case{64, 1}, Case{64, 4}, Case{3, 16}}) {
    SCOPED_TRACE(testing::Message() << c.count << " items on " << c.threads);
    // The counters are atomic because the callback may run on several threads at once, and the
    // vector gets its full size here because atomics cannot be moved by a later growth.
    std::vector<std::atomic<uint32_t>> runs(c.count);
    std::atomic<uint32_t> on_workers{0};
    const uint32_t created = RunPipelineLoadThreads(c.count, c.threads, [&](size_t index) {
      runs[index].fetch_add(1);
      if (qov::thread::Thread::GetCurrentThread()->name() == "Vulkan Pipelines") {
        on_workers.fetch_add(1);
      }
      // Even indices succeed, so the returned count must be count / 2 rounded up: 3 items give 2,
      // and 0 items give 0.
      return index % 2 == 0;
    });
    EXPECT_EQ(created, (c.count + 1) / 2);
    for (size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(runs[i].load(), 1u) << i;
    }
    // Worker threads are used only if at least two could be busy. With 1 item on 4 threads or 64
    // items on 1, none of the work runs on them; with 3 items on 16 threads, all 3 do.
    EXPECT_EQ(on_workers.load(), std::min<size_t>(c.count, c.threads) > 1 ? c.count : 0);
  }
}

}  // namespace
}  // namespace qov::graphics::vulkan
