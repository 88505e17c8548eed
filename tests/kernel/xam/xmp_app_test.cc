// The music-player app 0xFA, reached through the message exports as a title reaches it: title
// playlists and their lifecycle, the state messages with their notifications and lines, the
// custom-song list scanned from a host folder and its enumeration rows, and custom songs played
// through the process-wide custom music player (with a decoder of the test's own, so no file is
// decoded and no output driver is needed).

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/custom_music_player.h"
#include "common/temp_folder.h"
#include "core/cvar.h"
#include "kernel/xam/apps/xmp_app.h"
#include "log_levels.h"
#include "system/memory.h"
#include "system/xnotify_listener.h"
#include "system_modules_fixture.h"

namespace qov::test {
namespace {

namespace fs = std::filesystem;
using audio::CustomMusicPlayer;
using audio::CustomMusicTrack;

constexpr uint32_t kApp = 0xFA;
constexpr uint32_t kFail = 0x80004005;
constexpr uint32_t kNotFound = 0x80070490;
constexpr uint32_t kInvalidArg = 0x80070057;
constexpr uint32_t kFill = 0xCDCDCDCD;
constexpr uint32_t kNotifyState = 0x0A000001;
constexpr uint32_t kNotifyStarted = 0x0A000002;
constexpr uint32_t kNotifyController = 0x0A000003;
constexpr uint32_t kScratchSize = 0x10000;

// Decodes every file as a short silent track; a file whose name starts with "gate" waits until
// the test opens the gate.
class TestDecoder {
 public:
  std::unique_ptr<CustomMusicTrack> Decode(const fs::path& path) {
    if (path.filename().string().rfind("gate", 0) == 0) {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return open_; });
    }
    auto track = std::make_unique<CustomMusicTrack>();
    track->samples.assign(2 * kFrames, 0.0f);
    track->source_rate = 48000;
    track->source_channels = 2;
    return track;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  static constexpr uint32_t kFrames = 4;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A title song: texts 1 to 6 (text 2 the title) and values 1 to 3.
struct Song {
  std::u16string texts[6];
  uint32_t values[3];
};

class XmpAppTest : public SystemModulesTest {
 protected:
  void SetUp() override {
    SystemModulesTest::SetUp();
    scratch_ = memory()->SystemHeapAlloc(kScratchSize);
    ASSERT_NE(scratch_, 0u);
    next_ = scratch_;
    listener_ =
        system::object_ref<system::XNotifyListener>(new system::XNotifyListener(kernel_state()));
    // Area 5: the music player's notifications.
    listener_->Initialize(uint64_t{1} << 5, 0);
    decoder_ = std::make_shared<TestDecoder>();
    std::shared_ptr<TestDecoder> decoder = decoder_;
    player().SetDecoderForTesting(
        [decoder](const fs::path& path, uint32_t, std::string&) { return decoder->Decode(path); });
  }
  void TearDown() override {
    decoder_->Open();
    player().Stop();
    Eventually([] { return player().state() != CustomMusicPlayer::kDecoding; });
    player().SetDecoderForTesting({});
    player().set_volume(1.0f);
    cvar::SetFlagByName("xmp_music_dir", "");
    cvar::SetFlagByName("xmp_report_title_controller", "true");
    SystemModulesTest::TearDown();
  }
  static CustomMusicPlayer& player() { return CustomMusicPlayer::Get(); }

  uint32_t Send(uint32_t message, uint32_t record, uint32_t length = 0) {
    return static_cast<uint32_t>(
        CallExport("__imp__XMsgInProcessCall", {kApp, message, record, length}));
  }
  // A record of `words` words, each set to `fill`, then the given words stored.
  uint32_t Record(std::initializer_list<std::pair<uint32_t, uint32_t>> words, uint32_t size = 64,
                  uint32_t fill = kFill) {
    const uint32_t address = Scratch(size);
    for (uint32_t i = 0; i < size; i += 4)
      StoreBE32(address + i, fill);
    for (const auto& [offset, value] : words)
      StoreBE32(address + offset, value);
    return address;
  }
  uint32_t Scratch(uint32_t size) {
    const uint32_t address = next_;
    next_ += (size + 15) & ~15u;
    EXPECT_LE(next_, scratch_ + kScratchSize);
    std::memset(Host(address), 0, size);
    return address;
  }
  uint32_t Text(std::u16string_view text) {
    const uint32_t address = Scratch(static_cast<uint32_t>(2 * text.size() + 2));
    WriteUtf16(address, text);
    return address;
  }
  // Notifications queued since the last call, as (id, data).
  std::vector<std::pair<uint32_t, uint32_t>> Notifications() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    uint32_t id = 0, data = 0;
    while (listener_->DequeueNotification(&id, &data))
      out.emplace_back(id, data);
    return out;
  }

  // XMPCreateTitlePlaylist; answers the result, the playlist's storage address in `storage`.
  uint32_t CreatePlaylist(const std::vector<Song>& songs, uint32_t* storage,
                          uint32_t* handles = nullptr, std::u16string_view name = u"list") {
    const uint32_t descriptors = Scratch(36 * static_cast<uint32_t>(songs.size()) + 4);
    for (size_t i = 0; i < songs.size(); ++i) {
      for (int t = 0; t < 6; ++t)
        StoreBE32(descriptors + 36 * i + 4 * t, Text(songs[i].texts[t]));
      for (int v = 0; v < 3; ++v)
        StoreBE32(descriptors + 36 * i + 24 + 4 * v, songs[i].values[v]);
    }
    *storage = Scratch(4);
    const uint32_t handle_array = Scratch(4 * static_cast<uint32_t>(songs.size()) + 4);
    const uint32_t copy = Scratch(4);
    const uint32_t record = Record({{4, *storage},
                                    {12, songs.empty() ? 0 : descriptors},
                                    {16, static_cast<uint32_t>(songs.size())},
                                    {20, Text(name)},
                                    {24, 7},
                                    {28, handle_array},
                                    {32, copy}});
    const uint32_t result = Send(0x7000D, record, 36);
    EXPECT_EQ(LoadBE32(copy), *storage);
    for (size_t i = 0; handles && i < songs.size(); ++i)
      handles[i] = LoadBE32(handle_array + 4 * static_cast<uint32_t>(i));
    return result;
  }
  uint32_t Status() {
    const uint32_t out = Scratch(4);
    EXPECT_EQ(Send(0x70009, Record({{4, out}})), 0u);
    return LoadBE32(out);
  }
  uint32_t PlayPlaylist(uint32_t storage) { return Send(0x70002, Record({{4, storage}, {8, 0}})); }
  uint32_t DeletePlaylist(uint32_t storage) { return Send(0x70013, Record({{4, storage}})); }
  // The current-song message into a record filled with kFill; answers its result.
  uint32_t CurrentSong(uint32_t* info) {
    *info = Record({}, 800);
    return Send(0x7000E, Record({{4, 0}, {8, *info}}));
  }
  std::u16string Field(uint32_t address) { return ReadUtf16(address, 20); }
  // Whether the 20-unit field at `address` holds `text` followed by zero units only.
  bool FieldIs(uint32_t address, std::u16string_view text) {
    for (size_t i = 0; i < 20; ++i) {
      const uint16_t expected = i < text.size() ? text[i] : 0;
      if (LoadBE16(address + 2 * static_cast<uint32_t>(i)) != expected)
        return false;
    }
    return true;
  }

  // A music folder with empty files of these names; the app scans it at its first use.
  void MusicFolder(std::initializer_list<const char*> names) {
    for (const char* name : names)
      music_.Write(name, "");
    ASSERT_TRUE(cvar::SetFlagByName("xmp_music_dir", music_.path().string()));
  }
  // The play request record for (id, title).
  uint32_t PlayRequest(uint32_t id, std::u16string_view title) {
    const uint32_t record = Record({{4, id}}, 820, 0);
    WriteUtf16(record + 576, title);
    return Send(0x7003B, record, 820);
  }
  kernel::xam::apps::XmpApp* app() {
    return dynamic_cast<kernel::xam::apps::XmpApp*>(kernel_state()->app_manager()->GetApp(kApp));
  }

  uint32_t scratch_ = 0;
  uint32_t next_ = 0;
  system::object_ref<system::XNotifyListener> listener_;
  std::shared_ptr<TestDecoder> decoder_;
  TempFolder music_{"qov-music"};
};

using Notes = std::vector<std::pair<uint32_t, uint32_t>>;

Song MakeSong(std::u16string title, uint32_t value) {
  return {{u"t1", std::move(title), u"t3", u"t4", u"t5", u"t6"}, {value, value + 1, value + 2}};
}

TEST_F(XmpAppTest, PlaylistLifecycle) {
  // Handles: playlists and songs each count from 2, the songs across playlists.
  uint32_t first = 0, second = 0, empty = 0;
  uint32_t handles[3] = {};
  ASSERT_EQ(
      CreatePlaylist({MakeSong(u"a", 10), MakeSong(u"b", 20), MakeSong(u"c", 30)}, &first, handles),
      0u);
  EXPECT_EQ(LoadBE32(first), 2u);
  EXPECT_EQ(handles[0], 2u);
  EXPECT_EQ(handles[1], 3u);
  EXPECT_EQ(handles[2], 4u);
  uint32_t more[1] = {};
  ASSERT_EQ(CreatePlaylist({MakeSong(u"d", 40)}, &second, more), 0u);
  EXPECT_EQ(LoadBE32(second), 3u);
  EXPECT_EQ(more[0], 5u);
  // No descriptor array: no songs whatever the count, no song handles written.
  const uint32_t storage = Scratch(4);
  const uint32_t handle_array = Record({}, 16);
  EXPECT_EQ(
      Send(0x7000D, Record({{4, storage}, {12, 0}, {16, 5}, {20, 0}, {28, handle_array}, {32, 0}})),
      0u);
  empty = storage;
  EXPECT_EQ(LoadBE32(empty), 4u);
  EXPECT_EQ(LoadBE32(handle_array), kFill);
  EXPECT_EQ(Status(), 0u) << "creating plays nothing";
  EXPECT_TRUE(Notifications().empty());

  // Play: playing, then the start notification; the song index is 0.
  EXPECT_EQ(PlayPlaylist(first), 0u);
  EXPECT_EQ(Status(), 1u);
  EXPECT_EQ(Notifications(), (Notes{{kNotifyState, 1}, {kNotifyStarted, 1}}));
  uint32_t info = 0;
  ASSERT_EQ(CurrentSong(&info), 0u);
  EXPECT_EQ(LoadBE32(info), 2u);
  EXPECT_TRUE(FieldIs(info + 576, u"a"));
  EXPECT_TRUE(FieldIs(info + 616, u"t3"));
  EXPECT_TRUE(FieldIs(info + 736, u"t6"));
  EXPECT_EQ(LoadBE32(info + 776), 10u);
  EXPECT_EQ(LoadBE32(info + 784), 12u);
  EXPECT_EQ(LoadBE32(info + 4), kFill) << "bytes between the fields stay";
  EXPECT_EQ(LoadBE32(info + 788), kFill);

  // Previous from 0 wraps to 2, Next from 2 to 0; both play even from paused.
  struct Step {
    uint32_t message;
    uint32_t song_handle;
  };
  for (const Step& step : {Step{0x70007, 4}, Step{0x70006, 2}, Step{0x70006, 3}}) {
    EXPECT_EQ(Send(0x70005, 0), 0u);
    EXPECT_EQ(Status(), 2u);
    EXPECT_EQ(Send(step.message, 0), 0u);
    EXPECT_EQ(Status(), 1u);
    EXPECT_EQ(Notifications(), (Notes{{kNotifyState, 2}, {kNotifyState, 1}}));
    ASSERT_EQ(CurrentSong(&info), 0u);
    EXPECT_EQ(LoadBE32(info), step.song_handle) << std::hex << step.message;
  }

  // Deleting the active playlist stops first; deleting it again finds nothing.
  EXPECT_EQ(DeletePlaylist(first), 0u);
  EXPECT_EQ(Notifications(), (Notes{{kNotifyState, 0}}));
  EXPECT_EQ(Status(), 0u);
  log().Clear();
  EXPECT_EQ(DeletePlaylist(first), kNotFound);
  EXPECT_TRUE(log().Has("[error] [krnl] Playlist 00000002 not found"));
  EXPECT_EQ(PlayPlaylist(first), kNotFound);
  EXPECT_EQ(CurrentSong(&info), kFail);
  EXPECT_TRUE(Notifications().empty());

  // An active playlist without songs: nothing to step to and no current song.
  EXPECT_EQ(PlayPlaylist(empty), 0u);
  Notifications();
  EXPECT_EQ(Send(0x70006, 0), kNotFound);
  EXPECT_EQ(Send(0x70007, 0), kNotFound);
  log().Clear();
  EXPECT_EQ(CurrentSong(&info), kFail);
  EXPECT_TRUE(log().Has("no active song"));
  EXPECT_EQ(LoadBE32(info), kFill);
  EXPECT_EQ(Status(), 1u);
  EXPECT_TRUE(Notifications().empty());
  EXPECT_EQ(Send(0x70004, Record({{4, 0}})), 0u);

  // System playback (client 0): a play warns and changes nothing.
  EXPECT_EQ(Send(0x7001A, Record({{4, 9}, {8, 0}})), 0u);
  EXPECT_EQ(Notifications(), (Notes{{kNotifyState, 0}, {kNotifyController, 1}}));
  log().Clear();
  EXPECT_EQ(PlayPlaylist(second), 0u);
  EXPECT_TRUE(log().Has("[warning] [krnl] XMPPlayTitlePlaylist: System playback is enabled!"));
  EXPECT_EQ(Status(), 0u);
  EXPECT_EQ(CurrentSong(&info), kFail);
  EXPECT_TRUE(Notifications().empty());
}

TEST_F(XmpAppTest, CurrentSongTextsAreCutToTheirFields) {
  const std::u16string long_title = u"abcdefghijklmnopqrstuvwxyz";
  // The 19th unit starts a surrogate pair: the pair is left out whole.
  std::u16string pair_title(18, u'x');
  pair_title += u"\U0001F3B5tail";
  Song song = MakeSong(long_title, 1);
  song.texts[2] = pair_title;
  uint32_t storage = 0;
  ASSERT_EQ(CreatePlaylist({song}, &storage), 0u);
  ASSERT_EQ(PlayPlaylist(storage), 0u);
  uint32_t info = 0;
  ASSERT_EQ(CurrentSong(&info), 0u);
  EXPECT_TRUE(FieldIs(info + 576, long_title.substr(0, 19))) << "the 20th unit stays 0";
  EXPECT_TRUE(FieldIs(info + 616, std::u16string(18, u'x')));
  EXPECT_TRUE(FieldIs(info + 656, u"t4")) << "the next field is intact";
}

TEST_F(XmpAppTest, CreateRefusesRangesOutsideGuestMemory) {
  // The top of the system range, which bottom-up allocations never reach here: not committed.
  constexpr uint32_t kUncommitted = 0x3FF00000;
  const uint32_t descriptors = Scratch(36);
  struct Case {
    const char* what;
    uint32_t descriptors, count, handles, storage, copy;
  };
  const uint32_t handle_array = Scratch(8);
  const Case cases[] = {
      {"a count whose descriptors wrap 32 bits", descriptors, 0xFFFFFFFF, handle_array, 0, 0},
      {"descriptors beyond committed memory", kUncommitted, 1, 0, 0, 0},
      {"a handle array beyond committed memory", descriptors, 1, kUncommitted, 0, 0},
      {"an uncommitted storage word", 0, 0, 0, kUncommitted, 0},
      {"an uncommitted copy word", 0, 0, 0, 0, kUncommitted},
  };
  for (const Case& c : cases) {
    const uint32_t record = Record({{4, c.storage},
                                    {12, c.descriptors},
                                    {16, c.count},
                                    {20, 0},
                                    {28, c.handles},
                                    {32, c.copy}});
    EXPECT_EQ(Send(0x7000D, record), kInvalidArg) << c.what;
  }
  // Nothing was made: the next playlist still gets handle 2.
  uint32_t storage = 0;
  ASSERT_EQ(CreatePlaylist({}, &storage), 0u);
  EXPECT_EQ(LoadBE32(storage), 2u);
  // A record at address 0 writes nothing and is refused, for every message that reads one.
  for (uint32_t message : {0x70002u, 0x70004u, 0x70008u, 0x70009u, 0x7000Bu, 0x7000Cu, 0x7000Du,
                           0x7000Eu, 0x70013u, 0x7001Au, 0x7001Bu, 0x70029u, 0x7002Eu, 0x7003Bu}) {
    EXPECT_EQ(Send(message, 0), kInvalidArg) << std::hex << message;
  }
}

TEST_F(XmpAppTest, Messages) {
  struct Case {
    const char* what;
    uint32_t message;
    std::vector<std::pair<uint32_t, uint32_t>> in;  // record words; kOut0..2 name output words
    std::vector<uint32_t> out;                      // the output words afterwards
    uint32_t result;
    const char* line;  // "" for none checked
  };
  constexpr uint32_t kOut0 = 0xA0000000, kOut1 = 0xA0000001, kOut2 = 0xA0000002;
  const float two_and_a_half = 2.5f;
  const Case cases[] = {
      {"volume stored unclamped",
       0x7000C,
       {{4, std::bit_cast<uint32_t>(two_and_a_half)}},
       {},
       0,
       "[info] [krnl] XMPSetVolume(2.5)"},
      {"volume read back", 0x7000B, {{4, kOut0}}, {std::bit_cast<uint32_t>(2.5f)}, 0, ""},
      {"behaviour words", 0x70008, {{4, 1}, {8, 2}, {12, 3}}, {}, 0, ""},
      {"behaviour with the second address 0",
       0x70029,
       {{4, kOut0}, {8, 0}, {12, kOut2}},
       {1, kFill, 3},
       0,
       ""},
      {"0x7002E with 3", 0x7002E, {{4, 3}, {8, kOut0}}, {0x184}, 0, ""},
      {"0x7002E with 0x02000000", 0x7002E, {{4, 0x02000000}, {8, kOut0}}, {4}, 0, ""},
      {"controller, client 1 before any set", 0x7001B, {{4, kOut0}, {8, kOut1}}, {0, 1}, 0, ""},
      {"0x70025", 0x70025, {}, {}, 0, ""},
      {"capture output", 0x7003D, {}, {}, kFail, ""},
      {"0x7000A",
       0x7000A,
       {},
       {},
       kFail,
       "[error] [krnl] Unimplemented XMP message app=000000FA, msg=0007000A"},
      {"0x7003C", 0x7003C, {}, {}, kFail, "msg=0007003C"},
      {"0x70001", 0x70001, {}, {}, kFail, "msg=00070001"},
      {"0x7003E", 0x7003E, {}, {}, kFail, "msg=0007003E"},
  };
  ScopedLogLevel debug(kLogKrnl, spdlog::level::debug);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t outputs = Record({}, 16);
    const uint32_t record = Record({});
    for (const auto& [offset, value] : c.in) {
      const bool out = value >= kOut0 && value <= kOut2;
      StoreBE32(record + offset, out ? outputs + 4 * (value - kOut0) : value);
    }
    log().Clear();
    EXPECT_EQ(Send(c.message, record, 12), c.result);
    for (size_t i = 0; i < c.out.size(); ++i)
      EXPECT_EQ(LoadBE32(outputs + 4 * static_cast<uint32_t>(i)), c.out[i]) << "output " << i;
    // 0x70025 and the failures write nothing; the record itself is never written.
    if (c.out.empty())
      EXPECT_EQ(LoadBE32(outputs), kFill);
    if (*c.line)
      EXPECT_TRUE(log().Has(c.line)) << c.line;
    EXPECT_TRUE(log().Has("XMP message app=0xfa msg=" + fmt::format("{:#x}", c.message) +
                          " buffer_length=12"));
  }
  EXPECT_EQ(Notifications(), (Notes{{kNotifyStarted, 0}}));

  // The player gets the volume clamped; a NaN plays as silence.
  const std::pair<float, float> volumes[] = {
      {2.5f, 1.0f}, {-1.0f, 0.0f}, {0.25f, 0.25f}, {std::bit_cast<float>(0x7FC00000u), 0.0f}};
  for (const auto& [sent, played] : volumes) {
    EXPECT_EQ(Send(0x7000C, Record({{4, std::bit_cast<uint32_t>(sent)}})), 0u);
    EXPECT_EQ(player().volume(), played) << sent;
  }

  // Pause and continue while idle change nothing and still report the state.
  EXPECT_EQ(Send(0x70005, 0), 0u);
  EXPECT_EQ(Send(0x70003, 0), 0u);
  EXPECT_EQ(Notifications(), (Notes{{kNotifyState, 0}, {kNotifyState, 0}}));
  EXPECT_EQ(Status(), 0u);

  // The reported client follows the setting, read at every query.
  const uint32_t outputs = Record({}, 8);
  auto controller = [&] {
    EXPECT_EQ(Send(0x7001B, Record({{4, outputs}, {8, outputs + 4}})), 0u);
    EXPECT_EQ(LoadBE32(outputs), 0u);
    return LoadBE32(outputs + 4);
  };
  EXPECT_EQ(Send(0x7001A, Record({{4, 0}, {8, 5}})), 0u);
  EXPECT_EQ(Notifications(), (Notes{{kNotifyController, 0}}));
  EXPECT_EQ(controller(), 5u);
  ASSERT_TRUE(cvar::SetFlagByName("xmp_report_title_controller", "false"));
  EXPECT_EQ(controller(), 0u);
  EXPECT_EQ(Send(0x7001A, Record({{4, 0}, {8, 0}})), 0u);
  EXPECT_EQ(controller(), 0u);
  // Outputs that are not writable guest memory refuse the message.
  EXPECT_EQ(Send(0x7001B, Record({{4, 0x3FF00000}, {8, 0}})), kInvalidArg);
  EXPECT_EQ(Send(0x70009, Record({{4, 0x3FF00000}})), kInvalidArg);
}

TEST_F(XmpAppTest, PolledQueriesLogTheFirstThreeThenEveryThousandth) {
  const uint32_t out = Scratch(4);
  const uint32_t status = Record({{4, out}});
  const uint32_t controller = Record({{4, out}, {8, out}});
  for (int i = 1; i <= 1000; ++i) {
    log().Clear();
    ASSERT_EQ(Send(0x70009, status), 0u);
    const bool logged = log().Has("XMP message app=0xfa msg=0x70009");
    EXPECT_EQ(logged, i < 4 || i == 1000) << "status query " << i;
    if (i > 4 && i < 999)
      continue;
    log().Clear();
    ASSERT_EQ(Send(0x7001B, controller), 0u);
    EXPECT_EQ(log().Has("XMP message app=0xfa msg=0x7001b"), i < 4) << "controller query " << i;
  }
}

// The state probe is on only for QOV_XMP_STATE_PROBE=1 (its own run of this test, alone in its
// process, so the process-wide probe counters start at 0 there): notifications log the first 64
// and then every hundredth, volume reads the first three and then every thousandth.
TEST_F(XmpAppTest, StateProbeLines) {
  const char* variable = std::getenv("QOV_XMP_STATE_PROBE");
  const bool on = variable != nullptr && std::string_view(variable) == "1";
  const uint32_t out = Scratch(4);
  const uint32_t volume = Record({{4, out}});
  log().Clear();
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(Send(0x70005, 0), 0u);
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(Send(0x7000B, volume), 0u);
  EXPECT_EQ(log().Count("[info] [krnl] [xmp-state-probe] notify 0x0a000001 param=0"),
            on ? 66u : 0u);
  EXPECT_EQ(log().Count("[info] [krnl] [xmp-state-probe] XMPGetVolume value=1"), on ? 4u : 0u);
}

TEST_F(XmpAppTest, DeletingTheActivePlaylistWhileAnotherThreadReadsIt) {
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  // Records of each thread's own.
  const uint32_t info = Record({}, 800);
  const uint32_t query = Record({{4, 0}, {8, info}});
  auto reader = StartOnGuestThread([&](PPCContext&) {
    while (!done.load()) {
      const uint32_t result = Send(0x7000E, query);
      EXPECT_TRUE(result == 0 || result == kFail) << result;
      reads.fetch_add(1);
    }
  });
  for (int round = 0; round < 200; ++round) {
    uint32_t storage = 0;
    ASSERT_EQ(CreatePlaylist({MakeSong(u"racing", 1), MakeSong(u"song", 2)}, &storage), 0u);
    ASSERT_EQ(PlayPlaylist(storage), 0u);
    ASSERT_EQ(Send(0x70006, 0), 0u);
    ASSERT_EQ(DeletePlaylist(storage), 0u);
    next_ = scratch_ + 0x1000;  // the reader's records stay below
  }
  done = true;
  ASSERT_TRUE(WaitForExit(reader.get()));
  EXPECT_GT(reads.load(), 0);
}

TEST_F(XmpAppTest, CustomMusicLibrary) {
  MusicFolder({"b.MP3", "B2.wav", "Zeta.ogg", "alpha.ogg", "notes.txt", "x.flac.bak", "A.ogg",
               "a.ogg", "abcdefghijklmnopqrstuvwxy.flac",
               "ssssssssssssssssss\xF0\x9F\x8E\xB5z.wav"});
  fs::create_directory(music_ / "y.mp3");
  music_.Write("y.mp3/inner.mp3", "");
  // A link to a file is followed; one to a folder is not listed.
  fs::create_symlink(music_ / "alpha.ogg", music_ / "linked.wav");
  fs::create_directory_symlink(music_ / "y.mp3", music_ / "folder.ogg");

  uint32_t cell = Scratch(4);
  ASSERT_EQ(CallExport("__imp__XamCreateEnumeratorHandle", {0, kApp, 0, 0, 0, 16, 0, cell}), 0u);
  EXPECT_TRUE(
      log().Has("[info] [krnl] custom music folder " + music_.path().string() + ": 9 songs"));
  // Changing the folder afterwards changes nothing.
  ASSERT_TRUE(cvar::SetFlagByName("xmp_music_dir", "/nonexistent"));
  struct Row {
    std::u16string title;
    uint32_t format;
  };
  const Row rows[] = {
      {u"A", 0},  {u"a", 0},      {u"abcdefghijklmnopqrs", 0}, {u"alpha", 0}, {u"b", 1},
      {u"B2", 0}, {u"linked", 0}, {u"ssssssssssssssssss", 0},  {u"Zeta", 0},
  };
  const uint32_t buffer = Scratch(16 * 820);
  const uint32_t count = Scratch(4);
  ASSERT_EQ(CallExport("__imp__XamEnumerate", {LoadBE32(cell), 0, buffer, 16 * 820, count, 0}), 0u);
  ASSERT_EQ(LoadBE32(count), std::size(rows));
  for (uint32_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    const uint32_t row = buffer + 820 * i;
    EXPECT_EQ(LoadBE32(row), i + 1);
    EXPECT_TRUE(FieldIs(row + 572, rows[i].title));
    EXPECT_EQ(LoadBE32(row + 780), rows[i].format);
    // Every other byte is 0.
    for (uint32_t b = 4; b < 820; ++b) {
      if ((b < 572 || b >= 612) && (b < 780 || b >= 784))
        ASSERT_EQ(Load8(row + b), 0u) << b;
    }
  }
  // A second enumerator lists the same songs (one scan per run).
  log().Clear();
  ASSERT_EQ(CallExport("__imp__XamCreateEnumeratorHandle", {0, kApp, 0, 0, 0, 16, 0, cell}), 0u);
  EXPECT_FALSE(log().Has("custom music folder"));
  ASSERT_NE(app(), nullptr);
  EXPECT_EQ(app()->custom_songs().size(), std::size(rows));
  EXPECT_EQ(app()->custom_songs()[4].path, music_ / "b.MP3");
}

TEST_F(XmpAppTest, MissingMusicFolderListsNothing) {
  ASSERT_TRUE(cvar::SetFlagByName("xmp_music_dir", (music_ / "missing").string()));
  log().Clear();
  EXPECT_EQ(PlayRequest(1, u"anything"), kNotFound);
  EXPECT_TRUE(log().Has(": 0 songs"));
  EXPECT_TRUE(
      log().Has("[error] [krnl] XMP play request for unknown song 'anything' (handle 00000001)"));
  EXPECT_EQ(Status(), 0u);
  EXPECT_TRUE(Notifications().empty());
  uint32_t cell = Scratch(4);
  ASSERT_EQ(CallExport("__imp__XamCreateEnumeratorHandle", {0, kApp, 0, 0, 0, 4, 0, cell}), 0u);
  const uint32_t buffer = Scratch(4 * 820);
  EXPECT_EQ(CallExport("__imp__XamEnumerate", {LoadBE32(cell), 0, buffer, 4 * 820, 0, 0}), 18u);
}

TEST_F(XmpAppTest, PlayRequests) {
  // "same.wav" and "same.ogg" share a title; the first in list order (same.ogg) wins.
  MusicFolder({"one.wav", "same.wav", "same.ogg", "two.mp3"});
  struct Case {
    uint32_t id;
    std::u16string title;
    uint32_t played;  // the song id that plays; 0 for none
  };
  const Case cases[] = {
      {4, u"one", 1},      // the title wins over the id
      {2, u"nothing", 2},  // no title matches: the id
      {9, u"same", 2},     // equal titles: the first in list order
      {3, u"", 3},         // an empty title: the id alone
      {9, u"ONE", 0},      // no case folding; no such id
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.played);
    log().Clear();
    const uint32_t result = PlayRequest(c.id, c.title);
    uint32_t info = 0;
    if (c.played == 0) {
      EXPECT_EQ(result, kNotFound);
      EXPECT_TRUE(log().Has("XMP play request for unknown song 'ONE' (handle 00000009)"));
      continue;
    }
    ASSERT_EQ(result, 0u);
    const auto& song = app()->custom_songs()[c.played - 1];
    EXPECT_TRUE(log().Has(fmt::format("XMP play request: {} ({}) handle={:08X}",
                                      std::string(c.title.begin(), c.title.end()),
                                      song.path.string(), c.id)));
    EXPECT_EQ(Notifications(), (Notes{{kNotifyState, 1}, {kNotifyStarted, 1}}));
    ASSERT_EQ(CurrentSong(&info), 0u);
    EXPECT_EQ(LoadBE32(info), c.played);
    EXPECT_TRUE(FieldIs(info + 576, song.title));
    EXPECT_EQ(LoadBE32(info + 616), kFill) << "only the id and title are written";
  }
  EXPECT_EQ(app()->custom_songs()[1].path.filename(), "same.ogg");

  // A custom song replaces the active title playlist, whose song is then no longer reported.
  uint32_t storage = 0;
  ASSERT_EQ(CreatePlaylist({MakeSong(u"title song", 1)}, &storage), 0u);
  ASSERT_EQ(PlayPlaylist(storage), 0u);
  ASSERT_EQ(PlayRequest(4, u"two"), 0u);
  Notifications();
  EXPECT_EQ(Send(0x70006, 0), kNotFound) << "no playlist is active any more";
  uint32_t info = 0;
  ASSERT_EQ(CurrentSong(&info), 0u);
  EXPECT_EQ(LoadBE32(info), 4u);
  EXPECT_TRUE(FieldIs(info + 576, u"two"));
  // Stop drops the song and stops the player.
  EXPECT_EQ(Send(0x70004, Record({{4, 0}})), 0u);
  EXPECT_EQ(CurrentSong(&info), kFail);
  EXPECT_EQ(player().state(), CustomMusicPlayer::kIdle);
}

TEST_F(XmpAppTest, ACustomSongEndsOnlyAfterThePlayerTookItUp) {
  MusicFolder({"gate.wav", "song.wav"});
  // The worker is held in the first song's decode; a stop and a second request then leave the
  // player idle with that request queued, which must not read as an ended song.
  ASSERT_EQ(PlayRequest(1, u"gate"), 0u);
  ASSERT_TRUE(Eventually([] { return player().state() == CustomMusicPlayer::kDecoding; }));
  EXPECT_EQ(Send(0x70004, Record({{4, 0}})), 0u);
  ASSERT_EQ(PlayRequest(2, u"song"), 0u);
  ASSERT_EQ(player().state(), CustomMusicPlayer::kIdle);
  log().Clear();
  EXPECT_EQ(Status(), 1u);
  EXPECT_FALSE(log().Has("ended"));

  decoder_->Open();
  ASSERT_TRUE(Eventually([] { return player().state() == CustomMusicPlayer::kPlaying; }));
  EXPECT_EQ(player().title(), "song");
  EXPECT_EQ(Status(), 1u);
  // Pause and continue follow the game's messages.
  EXPECT_EQ(Send(0x70005, 0), 0u);
  EXPECT_EQ(player().state(), CustomMusicPlayer::kPaused);
  EXPECT_EQ(Status(), 2u);
  EXPECT_EQ(Send(0x70003, 0), 0u);
  EXPECT_EQ(player().state(), CustomMusicPlayer::kPlaying);
  Notifications();

  // Mixed to its end: the next query ends the song without a notification.
  std::vector<float> mix(2 * 2 * TestDecoder::kFrames);
  player().MixFrames(mix.data(), 2 * TestDecoder::kFrames, 0, 2);
  ASSERT_EQ(player().state(), CustomMusicPlayer::kFinished);
  log().Clear();
  EXPECT_EQ(Status(), 0u);
  EXPECT_TRUE(log().Has("[info] [krnl] XMP custom song 'song' ended"));
  uint32_t info = 0;
  EXPECT_EQ(CurrentSong(&info), kFail);
  EXPECT_TRUE(Notifications().empty());
}

}  // namespace
}  // namespace qov::test
