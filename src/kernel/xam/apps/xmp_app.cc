/*
 * Acts as the console's music player for a title. DispatchMessageSync opens the message record,
 * does the slow work (delays, the folder scan) outside the global critical region, and calls
 * Dispatch inside it. Dispatch checks the guest addresses and calls the method for the message.
 * These methods share the playback state, the active title playlist and the current custom song;
 * most transitions are announced through OnStateChanged. Custom songs come from ScanCustomMusic
 * and are handed to the host player, whose end of song is noticed only when the title asks for the
 * status.
 */
#include "kernel/xam/apps/xmp_app.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <system_error>

#include "audio/custom_music_player.h"
#include "core/cvar.h"
#include "core/filesystem.h"
#include "core/logging.h"
#include "core/string_util.h"
#include "core/threading.h"
#include "kernel/xam/apps/app_message.h"
#include "qov/ppc/critical_region.h"
#include "system/guest_range.h"
#include "system/kernel_state.h"
#include "system/memory.h"
#include "system/xenumerator.h"
#include "system/xthread.h"

QOV_DEFINE_BOOL(xmp_report_title_controller, true,
                "XMPGetPlaybackController reports the stored playback client (false = always 0, "
                "as Ombrel)",
                "XMP");
QOV_DEFINE_STRING(xmp_music_dir, "",
                  "Host folder containing custom XMP music (empty uses <exe>/music)", "XMP");

namespace qov::kernel::xam::apps {

namespace {

// The answer for an unknown playlist or song, and for a step when no playlist with songs is
// active.
constexpr uint32_t kResultNotFound = 0x80070490;

// What the parameters carry: the first the value of state_, the second 1 for a started playback
// and 0 for newly set behaviour words, the third 1 when the playback client is 0 and otherwise 0.
constexpr uint32_t kNotifyState = 0x0A000001;
constexpr uint32_t kNotifyPlaybackStarted = 0x0A000002;
constexpr uint32_t kNotifyController = 0x0A000003;

// Offsets of the current-song record (the song row's are 4 less from the title on).
constexpr uint32_t kSongTitleOffset = 576;
constexpr uint32_t kSongTextStride = 40;
// Follows five text fields of 40 bytes: 576 + 5 * 40 = 776.
constexpr uint32_t kSongValuesOffset = 776;
constexpr uint32_t kRowTitleOffset = 572;
// The row's counterpart of the third value word: 776 + 8, less the shift of 4, is 780.
constexpr uint32_t kRowFormatOffset = 780;
// Bytes of one song descriptor of XMPCreateTitlePlaylist.
constexpr uint64_t kDescriptorSize = 36;

// The state probe: QOV_XMP_STATE_PROBE=1, read once per process.
bool ProbeOn() {
  // Initialising a local static is thread-safe, so callers that race here still read the
  // environment once.
  static const bool on = [] {
    const char* value = std::getenv("QOV_XMP_STATE_PROBE");
    return value != nullptr && std::string_view(value) == "1";
  }();
  return on;
}
// These advance only while the probe is on, because the functions below return before counting
// otherwise.
std::atomic<uint64_t> g_probe_notifications{0};
std::atomic<uint64_t> g_probe_volumes{0};

// Polled queries: the first three, then every thousandth.
bool QueryRule(uint64_t count) {
  // Callers pass counts that start at 1, so 1, 2, 3, 1000 and 2000 pass while 4 to 999 do not.
  return count < 4 || count % 1000 == 0;
}
bool NotificationProbe() {
  if (!ProbeOn())
    return false;
  const uint64_t count = g_probe_notifications.fetch_add(1) + 1;
  // The first 64, then every hundredth: 65 to 99 stay silent and 100 is logged. Each call counts,
  // so ask once per notification.
  return count <= 64 || count % 100 == 0;
}
bool VolumeProbe() {
  if (!ProbeOn())
    return false;
  const uint64_t count = g_probe_volumes.fetch_add(1) + 1;
  return count < 4 || count % 1000 == 0;
}

std::string ToUtf8(std::u16string_view text) {
  return string::Utf16ToUtf8Replacing(text);
}

// The player's volume: the stored value clamped to 0.0 to 1.0; a NaN from the title would
// silence nothing and poison the mix, so it plays as 0.0.
float PlayerVolume(float volume) {
  // Only a NaN differs from itself. std::clamp would let it through, since its comparisons with
  // both bounds are false.
  return volume == volume ? std::clamp(volume, 0.0f, 1.0f) : 0.0f;
}

bool OnMainThread() {
  const system::XThread* thread = system::XThread::GetCurrentThread();
  // A caller without an XThread counts as not the main thread, so its polls get the delays in
  // DispatchMessageSync.
  return thread != nullptr && thread->main_thread();
}

bool Readable(memory::Memory* memory, uint32_t address, uint32_t length) {
  // Address 0 fails here but passes in OutputOk: an input has to exist, while an output may be
  // left out.
  return address != 0 && runtime::IsGuestRangeReadable(memory, address, length);
}

// Bytes of its record that a message reads (0: it does not look at its record).
uint32_t RecordBytesRead(uint32_t message) {
  // Each size is the highest word offset that Dispatch or its helpers read, plus 4: 0x7000D reads
  // word(32), so 36. Reading a further word there means raising the size here. Messages that are
  // handled without a record, such as 0x70003, fall to the default.
  switch (message) {
    case 0x70004:
    case 0x70009:
    case 0x7000B:
    case 0x7000C:
    case 0x70013:
      return 8;
    case 0x70002:
    case 0x7000E:
    case 0x7001A:
    case 0x7001B:
    case 0x7002E:
      return 12;
    case 0x70008:
    case 0x70029:
      return 16;
    case 0x7000D:
      return 36;
    case 0x7003B:
      // Covers the record up to the first unit of the title, 576 + 2 = 578 bytes. ReadText checks
      // the rest of the title as it goes.
      return kSongTitleOffset + 2;
    default:
      return 0;
  }
}

}  // namespace

XmpApp::XmpApp(system::KernelState* kernel_state) : App(kernel_state, kAppId) {}

XmpApp::~XmpApp() = default;

std::u16string XmpApp::CutText(std::u16string_view text, size_t units) {
  if (text.size() <= units)
    return std::u16string(text);
  // With units = 19 and a high surrogate at index 18, only 18 units are kept.
  size_t keep = units;
  // A high surrogate as the last unit kept would lose its partner.
  if (keep > 0 && text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF)
    --keep;
  return std::u16string(text.substr(0, keep));
}

void XmpApp::WriteTitleField(uint8_t* out, std::u16string_view text) {
  const std::u16string cut = CutText(text, kTitleUnits);
  // Clears all 40 bytes before the copy, so a shorter title leaves nothing of the old contents
  // behind and the twentieth unit stays 0 as the terminator.
  std::memset(out, 0, 2 * (kTitleUnits + 1));
  for (size_t i = 0; i < cut.size(); ++i)
    StoreBE16(out + 2 * i, cut[i]);
}

std::u16string XmpApp::ReadText(uint32_t address) const {
  std::u16string text;
  if (address == 0)
    return text;
  for (size_t i = 0; i < kMaxTextUnits; ++i) {
    // In the test below, (unit_address + 1) & 0xFFF is 1 for a unit at page offset 0 and 0 for one
    // at offset 0xFFF, which happens with an odd start address. Other units lie in a page that was
    // already checked.
    const uint32_t unit_address = address + static_cast<uint32_t>(2 * i);
    // Readability is asked for the first unit and for each unit that starts a page or straddles
    // two.
    if ((i == 0 || ((unit_address + 1) & 0xFFF) <= 1) && !Readable(memory_, unit_address, 2))
      break;
    const uint16_t unit = LoadBE16(memory_->GuestToHost(unit_address));
    if (unit == 0)
      break;
    text.push_back(static_cast<char16_t>(unit));
  }
  // Unreadable memory ends the text instead of failing the message, so callers cannot tell it from
  // a terminator or from the length limit.
  return text;
}

bool XmpApp::OutputOk(uint32_t address) const {
  return address == 0 || runtime::IsGuestRangeWritable(memory_, address, 4);
}

// Address 0 means the title left the output out. Any other address must have passed a range check
// before the call, as none is made here.
void XmpApp::WriteWord(uint32_t address, uint32_t value) const {
  if (address != 0)
    StoreBE32(memory_->GuestToHost(address), value);
}

uint32_t XmpApp::DispatchMessageSync(uint32_t message, uint32_t buffer_ptr,
                                     uint32_t buffer_length) {
  // The two polled queries log a thinned selection, other messages log each time. Their counters
  // are atomic because they are raised before the region is taken.
  bool line = true;
  if (message == 0x70009)
    line = QueryRule(status_queries_.fetch_add(1) + 1);
  else if (message == 0x7001B)
    line = QueryRule(controller_queries_.fetch_add(1) + 1);
  if (line) {
    QOV_LOG_INFO(kLogKrnl, "XMP message app={:#x} msg={:#x} buffer_length={}", app_id(), message,
                 buffer_length);
  }

  const uint32_t bytes_read = RecordBytesRead(message);
  const GuestRecord record(memory_, buffer_ptr, bytes_read);
  // A size of 0 skips the validity test, so these messages work with any buffer address; their
  // cases in Dispatch must not read words from the record.
  if (bytes_read != 0 && !record)
    return kResultInvalidArg;

  // The status delay comes before the region is entered, so the answer is the state after the wait
  // and not the one from before it.
  const bool main_thread = OnMainThread();
  // Status polls from other threads are slowed down before they are answered; never inside the
  // region.
  if (message == 0x70009 && !main_thread)
    thread::Sleep(1000);
  // The scan reads the host file system: done before the region, which holds suspension off.
  if (message == 0x7003B)
    EnsureCustomMusicLoaded();

  uint32_t result;
  {
    // The inner scope releases the region before the controller delay; holding it through that
    // sleep would block every other thread that needs the region.
    auto lock = GlobalCriticalRegion::Acquire();
    result = Dispatch(message, record, buffer_length);
  }
  // Controller polls from other threads are slowed down after the answer.
  if (message == 0x7001B && !main_thread)
    thread::Sleep(10000);
  return result;
}

uint32_t XmpApp::Dispatch(uint32_t message, const GuestRecord& record, uint32_t buffer_length) {
  switch (message) {
    // The record holds the address of the handle, not the handle, so this second read needs a
    // check of its own. 0x70013 works the same way.
    case 0x70002: {
      const uint32_t handle_ptr = record.word(4);
      if (!Readable(memory_, handle_ptr, 4))
        return kResultInvalidArg;
      return XMPPlayTitlePlaylist(LoadBE32(memory_->GuestToHost(handle_ptr)), record.word(8));
    }
    case 0x70003:
      return XMPContinue();
    case 0x70004:
      return XMPStop(record.word(4));
    case 0x70005:
      return XMPPause();
    case 0x70006:
      return XMPNext();
    case 0x70007:
      return XMPPrevious();
    case 0x70008:
      // The three words are stored as given and not interpreted; 0x70029 hands them back.
      QOV_LOG_DEBUG(kLogKrnl, "XMPSetPlaybackBehavior({:08X}, {:08X}, {:08X})", record.word(4),
                    record.word(8), record.word(12));
      for (int i = 0; i < 3; ++i)
        behavior_[i] = record.word(4 + 4 * i);
      if (NotificationProbe()) {
        QOV_LOG_INFO(kLogKrnl,
                     "[xmp-state-probe] notify 0x0a000002 param=0 (playback behavior set)");
      }
      kernel_state_->BroadcastNotification(kNotifyPlaybackStarted, 0);
      return kResultSuccess;
    case 0x70009: {
      const uint32_t status_ptr = record.word(4);
      if (!OutputOk(status_ptr))
        return kResultInvalidArg;
      return XMPGetStatus(status_ptr);
    }
    case 0x7000B: {
      const uint32_t volume_ptr = record.word(4);
      if (!OutputOk(volume_ptr))
        return kResultInvalidArg;
      QOV_LOG_DEBUG(kLogKrnl, "XMPGetVolume({:08X})", volume_ptr);
      WriteWord(volume_ptr, std::bit_cast<uint32_t>(volume_));
      if (VolumeProbe())
        QOV_LOG_INFO(kLogKrnl, "[xmp-state-probe] XMPGetVolume value={:g}", volume_);
      return kResultSuccess;
    }
    case 0x7000C: {
      const float volume = std::bit_cast<float>(record.word(4));
      QOV_LOG_INFO(kLogKrnl, "XMPSetVolume({:g})", volume);
      // Stored unclamped so that 0x7000B returns what the title set: 1.5 reads back as 1.5 while
      // the player gets 1.0.
      volume_ = volume;
      audio::CustomMusicPlayer::Get().set_volume(PlayerVolume(volume));
      return kResultSuccess;
    }
    case 0x7000D: {
      const uint32_t storage_ptr = record.word(4);
      const uint32_t songs_ptr = record.word(12);
      const uint32_t song_count = record.word(16);
      const uint32_t name_ptr = record.word(20);
      const uint32_t flags = record.word(24);
      const uint32_t song_handles_ptr = record.word(28);
      const uint32_t storage_copy_ptr = record.word(32);
      // Every range the guest names is checked before anything is made or written: the
      // descriptors and the handle array span count elements, computed in 64 bits.
      if (songs_ptr != 0 && song_count != 0) {
        // For a count of 0x10000000 the product is 0x240000000, which the limit below refuses; in
        // 32 bits it would shrink to 0x40000000 and the check would cover too little.
        const uint64_t descriptor_bytes = kDescriptorSize * song_count;
        if (descriptor_bytes > UINT32_MAX ||
            !Readable(memory_, songs_ptr, static_cast<uint32_t>(descriptor_bytes)) ||
            (song_handles_ptr != 0 &&
             !runtime::IsGuestRangeWritable(memory_, song_handles_ptr, uint64_t{4} * song_count))) {
          return kResultInvalidArg;
        }
      }
      if (!OutputOk(storage_ptr) || !OutputOk(storage_copy_ptr))
        return kResultInvalidArg;
      // This stores the address of the storage word, not the handle; XMPCreateTitlePlaylist writes
      // the handle to that address afterwards.
      WriteWord(storage_copy_ptr, storage_ptr);
      const std::u16string name = ReadText(name_ptr);
      return XMPCreateTitlePlaylist(songs_ptr, song_count, name_ptr, name, flags, song_handles_ptr,
                                    storage_ptr);
    }
    case 0x7000E:
      return GetCurrentSong(record);
    case 0x70013: {
      const uint32_t handle_ptr = record.word(4);
      if (!Readable(memory_, handle_ptr, 4))
        return kResultInvalidArg;
      return XMPDeleteTitlePlaylist(LoadBE32(memory_->GuestToHost(handle_ptr)));
    }
    case 0x7001A: {
      const uint32_t controller = record.word(4);
      const uint32_t client = record.word(8);
      QOV_LOG_DEBUG(kLogKrnl, "XMPSetPlaybackController({:08X}, {:08X})", controller, client);
      // Only the client is kept. The controller word is logged and dropped, and
      // GetPlaybackController reports 0 for it.
      playback_client_ = client;
      const uint32_t data = client == 0 ? 1 : 0;
      if (NotificationProbe()) {
        QOV_LOG_INFO(kLogKrnl,
                     "[xmp-state-probe] XMPSetPlaybackController controller={} client={} -> notify "
                     "0x0a000003 param={}",
                     controller, client, data);
      }
      kernel_state_->BroadcastNotification(kNotifyController, data);
      return kResultSuccess;
    }
    case 0x7001B:
      return GetPlaybackController(record);
    case 0x70025:
      return kResultSuccess;
    case 0x70029: {
      const uint32_t addresses[3] = {record.word(4), record.word(8), record.word(12)};
      // All three are checked before the first write, so a bad third address leaves the other two
      // outputs untouched.
      for (const uint32_t address : addresses) {
        if (!OutputOk(address))
          return kResultInvalidArg;
      }
      QOV_LOG_DEBUG(kLogKrnl, "XMPGetPlaybackBehavior({:08X}, {:08X}, {:08X})", addresses[0],
                    addresses[1], addresses[2]);
      for (int i = 0; i < 3; ++i)
        WriteWord(addresses[i], behavior_[i]);
      return kResultSuccess;
    }
    case 0x7002E: {
      const uint32_t out = record.word(8);
      if (!OutputOk(out))
        return kResultInvalidArg;
      // An input of 1 gives (1 << 7) | 4 = 132. The shift is unsigned, so the top seven bits of
      // the input drop out.
      WriteWord(out, (record.word(4) << 7) | 4);
      return kResultSuccess;
    }
    case 0x7003B:
      return PlayRequest(record);
    case 0x7003D:
      QOV_LOG_DEBUG(kLogKrnl, "XMPCaptureOutput(...)");
      return kResultFail;
    default:
      QOV_LOG_ERROR(kLogKrnl,
                    "Unimplemented XMP message app={:08X}, msg={:08X}, arg1={:08X}, arg2={:08X}",
                    app_id(), message, record.address(), buffer_length);
      return kResultFail;
  }
}

// Broadcasts whatever state_ holds, so callers set it first. It does not compare with the previous
// state: a pause while idle still announces idle.
void XmpApp::OnStateChanged() {
  if (NotificationProbe())
    QOV_LOG_INFO(kLogKrnl, "[xmp-state-probe] notify 0x0a000001 param={}", state_);
  kernel_state_->BroadcastNotification(kNotifyState, state_);
}

uint32_t XmpApp::XMPGetStatus(uint32_t status_ptr) {
  QOV_LOG_TRACE(kLogKrnl, "XMPGetStatus({:08X})", status_ptr);
  // A song ends when the player is idle or finished with no request of ours still queued: right
  // after a play request the player reads idle until its worker takes the request up.
  if (current_custom_song_ != nullptr &&
      audio::CustomMusicPlayer::Get().GetPlaybackStatus().ended()) {
    QOV_LOG_INFO(kLogKrnl, "XMP custom song '{}' ended", ToUtf8(current_custom_song_->title));
    // This end of a song reaches the title through the status word below; no notification is sent
    // for it.
    state_ = kIdle;
    current_custom_song_ = nullptr;
  }
  WriteWord(status_ptr, state_);
  // DispatchMessageSync has already counted this query, so the counter is only read here; raising
  // it again would upset the thinning of both log lines.
  if (ProbeOn() && QueryRule(status_queries_.load())) {
    QOV_LOG_INFO(kLogKrnl, "[xmp-state-probe] XMPGetStatus state={} custom_active={}", state_,
                 current_custom_song_ != nullptr);
  }
  return kResultSuccess;
}

uint32_t XmpApp::XMPCreateTitlePlaylist(uint32_t songs_ptr, uint32_t song_count, uint32_t name_ptr,
                                        const std::u16string& name, uint32_t flags,
                                        uint32_t song_handles_ptr, uint32_t storage_ptr) {
  QOV_LOG_DEBUG(
      kLogKrnl, "XMPCreateTitlePlaylist({:08X}, {:08X}, {:08X}({}), {:08X}, {:08X}, {:08X})",
      songs_ptr, song_count, name_ptr, ToUtf8(name), flags, song_handles_ptr, storage_ptr);
  auto playlist = std::make_unique<TitlePlaylist>();
  // Raised before use from a start of 1, so the first handle is 2. Handles of deleted playlists
  // are not given out again until the counter wraps, so a stale one finds nothing.
  playlist->handle = ++last_playlist_handle_;
  playlist->name = name;
  playlist->flags = flags;
  // Without descriptors the count is ignored and the playlist is created empty. Otherwise the
  // caller has already checked the descriptor and handle arrays for song_count elements, and the
  // loop relies on that.
  if (songs_ptr != 0) {
    playlist->songs.reserve(song_count);
    for (uint32_t i = 0; i < song_count; ++i) {
      const GuestRecord descriptor(memory_, songs_ptr + static_cast<uint32_t>(kDescriptorSize) * i,
                                   static_cast<uint32_t>(kDescriptorSize));
      auto song = std::make_unique<TitleSong>();
      song->handle = ++last_song_handle_;
      // Six text addresses at offsets 0 to 20 and three values at 24 to 32 fill the 36 bytes of a
      // descriptor.
      for (int t = 0; t < 6; ++t)
        song->texts[t] = ReadText(descriptor.word(4 * t));
      for (int v = 0; v < 3; ++v)
        song->values[v] = descriptor.word(24 + 4 * v);
      if (song_handles_ptr != 0)
        WriteWord(song_handles_ptr + 4 * i, song->handle);
      playlist->songs.push_back(std::move(song));
    }
  }
  // Play and delete messages pass the address of a word holding a handle, such as this one, and
  // Dispatch reads the handle from it.
  WriteWord(storage_ptr, playlist->handle);
  // Copied out because the local pointer is empty after the move; from then on the map owns the
  // playlist and its songs.
  const uint32_t handle = playlist->handle;
  playlists_[handle] = std::move(playlist);
  return kResultSuccess;
}

uint32_t XmpApp::XMPDeleteTitlePlaylist(uint32_t playlist_handle) {
  QOV_LOG_DEBUG(kLogKrnl, "XMPDeleteTitlePlaylist({:08X})", playlist_handle);
  const auto it = playlists_.find(playlist_handle);
  if (it == playlists_.end()) {
    QOV_LOG_ERROR(kLogKrnl, "Playlist {:08X} not found", playlist_handle);
    return kResultNotFound;
  }
  // Must come before the erase, which frees the playlist: active_playlist_ would otherwise dangle
  // and the next step or song query would read freed memory. XMPStop itself leaves playlists_
  // alone, so the iterator stays valid.
  if (it->second.get() == active_playlist_)
    XMPStop(0);
  playlists_.erase(it);
  return kResultSuccess;
}

// Also announces idle when nothing was playing. The flags are only logged.
uint32_t XmpApp::XMPStop(uint32_t flags) {
  QOV_LOG_DEBUG(kLogKrnl, "XMPStop({:08X})", flags);
  active_playlist_ = nullptr;
  song_index_ = 0;
  current_custom_song_ = nullptr;
  audio::CustomMusicPlayer::Get().Stop();
  state_ = kIdle;
  OnStateChanged();
  return kResultSuccess;
}

uint32_t XmpApp::XMPPlayTitlePlaylist(uint32_t playlist_handle, uint32_t song_handle) {
  QOV_LOG_DEBUG(kLogKrnl, "XMPPlayTitlePlaylist({:08X}, {:08X})", playlist_handle, song_handle);
  const auto it = playlists_.find(playlist_handle);
  if (it == playlists_.end()) {
    QOV_LOG_ERROR(kLogKrnl, "Playlist {:08X} not found", playlist_handle);
    return kResultNotFound;
  }
  // With client 0 the request succeeds without changing any state or sending a notification. The
  // lookup comes first, so an unknown handle is still reported.
  if (playback_client_ == 0) {
    QOV_LOG_WARN(kLogKrnl, "XMPPlayTitlePlaylist: System playback is enabled!");
    return kResultSuccess;
  }
  QOV_LOG_WARN(kLogKrnl, "Playlist playback not supported");
  // A borrowed pointer. The map holds unique_ptrs, so adding playlists does not move this one, and
  // it stays valid until XMPDeleteTitlePlaylist erases it.
  active_playlist_ = it->second.get();
  song_index_ = 0;
  state_ = kPlaying;
  OnStateChanged();
  if (NotificationProbe())
    QOV_LOG_INFO(kLogKrnl, "[xmp-state-probe] notify 0x0a000002 param=1 (playlist play)");
  kernel_state_->BroadcastNotification(kNotifyPlaybackStarted, 1);
  return kResultSuccess;
}

uint32_t XmpApp::XMPContinue() {
  QOV_LOG_DEBUG(kLogKrnl, "XMPContinue()");
  // Acts only from paused, so a continue while idle cannot report playing with nothing chosen. The
  // notification goes out in either case.
  if (state_ == kPaused) {
    state_ = kPlaying;
    audio::CustomMusicPlayer::Get().Continue();
  }
  OnStateChanged();
  return kResultSuccess;
}

uint32_t XmpApp::XMPPause() {
  QOV_LOG_DEBUG(kLogKrnl, "XMPPause()");
  // Only a playing state can become paused; pausing while idle would otherwise let a later
  // XMPContinue switch to playing.
  if (state_ == kPlaying) {
    state_ = kPaused;
    audio::CustomMusicPlayer::Get().Pause();
  }
  OnStateChanged();
  return kResultSuccess;
}

// Next and previous step through the active title playlist; one without songs has no song to
// step to, so they answer not found and change nothing.
uint32_t XmpApp::XMPNext() {
  QOV_LOG_DEBUG(kLogKrnl, "XMPNext()");
  if (active_playlist_ == nullptr || active_playlist_->songs.empty())
    return kResultNotFound;
  // A step leads to playing from any state, paused included.
  state_ = kPlaying;
  // Wraps from the last song to the first: with 3 songs, index 2 gives (2 + 1) % 3 = 0. The empty
  // test above also keeps the divisor from being 0.
  song_index_ =
      static_cast<int32_t>((static_cast<size_t>(song_index_) + 1) % active_playlist_->songs.size());
  OnStateChanged();
  return kResultSuccess;
}

uint32_t XmpApp::XMPPrevious() {
  QOV_LOG_DEBUG(kLogKrnl, "XMPPrevious()");
  if (active_playlist_ == nullptr || active_playlist_->songs.empty())
    return kResultNotFound;
  state_ = kPlaying;
  // Index 0 is handled apart because subtracting would give -1; with 3 songs it goes to 2.
  song_index_ =
      song_index_ == 0 ? static_cast<int32_t>(active_playlist_->songs.size() - 1) : song_index_ - 1;
  OnStateChanged();
  return kResultSuccess;
}

uint32_t XmpApp::GetPlaybackController(const GuestRecord& record) {
  const uint32_t controller_ptr = record.word(4);
  const uint32_t client_ptr = record.word(8);
  if (!OutputOk(controller_ptr) || !OutputOk(client_ptr))
    return kResultInvalidArg;
  QOV_LOG_DEBUG(kLogKrnl, "XMPGetPlaybackController({:08X}, {:08X}, {:08X})", record.word(0),
                controller_ptr, client_ptr);
  // Read atomically so that a change of the setting from another thread is no data race; relaxed
  // order is enough, as the flag guards no other data.
  const bool report =
      std::atomic_ref<bool>(cvars::xmp_report_title_controller).load(std::memory_order_relaxed);
  WriteWord(controller_ptr, 0);
  WriteWord(client_ptr, report ? playback_client_ : 0);
  if (ProbeOn() && QueryRule(controller_queries_.load())) {
    QOV_LOG_INFO(kLogKrnl,
                 "[xmp-state-probe] XMPGetPlaybackController controller={} locked={} client={}", 0,
                 playback_client_, playback_client_);
  }
  return kResultSuccess;
}

uint32_t XmpApp::GetCurrentSong(const GuestRecord& record) {
  const uint32_t info_ptr = record.word(8);
  auto fail = [&] {
    QOV_LOG_ERROR(kLogKrnl, "XMPGetInfo?({:08X}, {:08X}): no active song", record.word(4),
                  info_ptr);
    return kResultFail;
  };
  // A custom song takes precedence over an active title playlist.
  if (current_custom_song_ != nullptr) {
    if (info_ptr != 0) {
      // Only the ranges written are checked: the id word and the 40-byte title field. The bytes
      // between them, and those from 616 on, are left as the title had them.
      if (!runtime::IsGuestRangeWritable(memory_, info_ptr, 4) ||
          !runtime::IsGuestRangeWritable(memory_, info_ptr + kSongTitleOffset, kSongTextStride)) {
        return kResultInvalidArg;
      }
      WriteWord(info_ptr, current_custom_song_->id);
      WriteTitleField(memory_->GuestToHost(info_ptr + kSongTitleOffset),
                      current_custom_song_->title);
    }
    QOV_LOG_INFO(kLogKrnl, "XMP custom song info: '{}' (handle {:08X})",
                 ToUtf8(current_custom_song_->title), current_custom_song_->id);
    return kResultSuccess;
  }
  if (active_playlist_ == nullptr || active_playlist_->songs.empty())
    return fail();
  const TitleSong& song = *active_playlist_->songs[static_cast<size_t>(song_index_)];
  // With no output address the title can still learn whether there is a song: success here,
  // failure above.
  if (info_ptr == 0)
    return kResultSuccess;
  // The second range spans five text fields and three words: 776 + 12 - 576 = 212 bytes.
  if (!runtime::IsGuestRangeWritable(memory_, info_ptr, 4) ||
      !runtime::IsGuestRangeWritable(memory_, info_ptr + kSongTitleOffset,
                                     kSongValuesOffset + 12 - kSongTitleOffset)) {
    return kResultInvalidArg;
  }
  WriteWord(info_ptr, song.handle);
  // Starts at 1 because texts[0] is not reported: texts[1], the title, goes to offset 576 and
  // texts[5] to 736.
  for (int t = 1; t < 6; ++t) {
    WriteTitleField(memory_->GuestToHost(info_ptr + kSongTitleOffset + kSongTextStride * (t - 1)),
                    song.texts[t]);
  }
  for (int v = 0; v < 3; ++v)
    WriteWord(info_ptr + kSongValuesOffset + 4 * v, song.values[v]);
  return kResultSuccess;
}

void XmpApp::EnsureCustomMusicLoaded() {
  // ScanCustomMusic catches standard exceptions itself, so a scan that fails with one still counts
  // as done and is not repeated.
  std::call_once(custom_music_once_, [this] { ScanCustomMusic(); });
}

void XmpApp::ScanCustomMusic() {
  namespace fs = std::filesystem;
  try {
    const std::string setting = cvars::xmp_music_dir.get();
    fs::path folder = setting.empty() ? filesystem::GetExecutableFolder() / "music"
                                      : filesystem::PathFromUtf8(setting);
    std::error_code ec;
    // If no absolute path can be formed, the scan goes on with the path as it was given.
    fs::path absolute = fs::absolute(folder, ec);
    if (!ec)
      folder = std::move(absolute);

    struct Entry {
      fs::path path;
      std::string name;
      std::string lowered;
      std::string extension;
    };
    std::vector<Entry> entries;
    // A missing folder is no failure: the loop is skipped and the list stays empty.
    const fs::file_status folder_status = fs::status(folder, ec);
    if (!ec && fs::is_directory(folder_status)) {
      fs::directory_iterator it(folder, ec);
      // Only the folder's own regular files (links followed), never its sub-folders.
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        // Kept apart from ec, which controls the loop: trouble with one file skips that file and
        // does not end the scan.
        std::error_code status_ec;
        if (!fs::is_regular_file(fs::status(path, status_ec)) || status_ec)
          continue;
        // Lowered so that ".MP3" is accepted too; the format code below relies on this form.
        std::string extension = string::Utf8ToLower(filesystem::PathToUtf8(path.extension()));
        if (extension != ".mp3" && extension != ".ogg" && extension != ".wav" &&
            extension != ".flac") {
          continue;
        }
        std::string name = filesystem::PathToUtf8(path.filename());
        std::string lowered = string::Utf8ToLower(name);
        entries.push_back({path, std::move(name), std::move(lowered), std::move(extension)});
      }
    }
    // Case-blind order first, then the plain names; both compare as unsigned bytes.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      // Directory order is unspecified, and ids come from list position, so sorting gives the same
      // files the same ids on each run. B.mp3, a.mp3 and A.mp3 become A.mp3, a.mp3, B.mp3.
      if (a.lowered != b.lowered)
        return a.lowered < b.lowered;
      return a.name < b.name;
    });
    custom_songs_.reserve(entries.size());
    for (Entry& entry : entries) {
      CustomSong song;
      // Taken before the song is added, so the first gets 1 and no song has id 0.
      song.id = static_cast<uint32_t>(custom_songs_.size() + 1);
      song.title = CutText(string::Utf8ToUtf16Replacing(filesystem::PathToUtf8(entry.path.stem())),
                           kTitleUnits);
      song.format_code = entry.extension == ".mp3" ? 1 : 0;
      // Moved only now, because the title above is still taken from this path.
      song.path = std::move(entry.path);
      custom_songs_.push_back(std::move(song));
    }
    QOV_LOG_INFO(kLogKrnl, "custom music folder {}: {} songs", filesystem::PathToUtf8(folder),
                 custom_songs_.size());
  } catch (const std::exception& e) {
    QOV_LOG_ERROR(kLogKrnl, "custom music folder scan failed: {}", e.what());
  }
}

void XmpApp::EnumerateCustomSongs(system::XStaticUntypedEnumerator* enumerator) {
  EnsureCustomMusicLoaded();
  for (const CustomSong& song : custom_songs_) {
    // The enumerator needs items of kSongRowSize bytes, since the last write ends at 780 + 4. Only
    // the id, title and format code are filled in here.
    uint8_t* row = enumerator->AppendItem();
    StoreBE32(row, song.id);
    WriteTitleField(row + kRowTitleOffset, song.title);
    StoreBE32(row + kRowFormatOffset, song.format_code);
  }
}

uint32_t XmpApp::PlayRequest(const GuestRecord& record) {
  const uint32_t id = record.word(4);
  // The song list is ready by now: DispatchMessageSync ran the scan before it entered the region.
  const std::u16string title = ReadText(record.address() + kSongTitleOffset);
  const CustomSong* found = nullptr;
  // The title decides before the id, and the first match in list order wins.
  for (const CustomSong& song : custom_songs_) {
    if (song.title == title) {
      found = &song;
      break;
    }
  }
  // Stored titles are cut to 19 units, so a longer requested title matches none of them and the
  // song is found by its id instead.
  if (found == nullptr) {
    for (const CustomSong& song : custom_songs_) {
      if (song.id == id) {
        found = &song;
        break;
      }
    }
  }
  if (found == nullptr) {
    QOV_LOG_ERROR(kLogKrnl, "XMP play request for unknown song '{}' (handle {:08X})", ToUtf8(title),
                  id);
    return kResultNotFound;
  }
  QOV_LOG_INFO(kLogKrnl, "XMP play request: {} ({}) handle={:08X}", ToUtf8(title),
               filesystem::PathToUtf8(found->path), id);
  return XMPPlayCustomSong(found);
}

uint32_t XmpApp::XMPPlayCustomSong(const CustomSong* song) {
  if (song == nullptr)
    return kResultNotFound;
  active_playlist_ = nullptr;
  song_index_ = 0;
  // Points into custom_songs_, which does not change after the scan, so the pointer stays valid.
  current_custom_song_ = song;
  audio::CustomMusicPlayer& player = audio::CustomMusicPlayer::Get();
  // Set before Play so that the song starts at the volume the title last chose.
  player.set_volume(PlayerVolume(volume_));
  const std::string title = ToUtf8(song->title);
  if (!player.Play(song->path, title)) {
    QOV_LOG_ERROR(kLogKrnl, "XMP custom play failed to start for '{}' ({})", title,
                  filesystem::PathToUtf8(song->path));
    // A failed start leaves the app idle and says so to the title; the playlist dropped above is
    // not brought back.
    state_ = kIdle;
    current_custom_song_ = nullptr;
    OnStateChanged();
    return kResultFail;
  }
  // The state is set and announced first, then the start of playback, the same order as for title
  // playlists.
  state_ = kPlaying;
  OnStateChanged();
  if (NotificationProbe())
    QOV_LOG_INFO(kLogKrnl, "[xmp-state-probe] notify 0x0a000002 param=1 (custom play)");
  kernel_state_->BroadcastNotification(kNotifyPlaybackStarted, 1);
  return kResultSuccess;
}

}  // namespace qov::kernel::xam::apps
