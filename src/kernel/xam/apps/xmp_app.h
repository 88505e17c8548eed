#pragma once

// System app 0xFA: the music player. The title sees the console's media-player state through its
// messages (playback state, volume, behaviour words, playback client) and registers title
// playlists, which are bookkeeping only: they are made active, stepped through and reported, but
// never produce sound. Sound comes from custom songs: the user's own music files (MP3, FLAC, WAV,
// Ogg) in one host folder, listed once per run for the song enumerator and played through the
// process-wide custom music player. Starting a custom song drops the active title playlist;
// stopping clears both. State changes reach the title as notifications 0x0A000001 to 0x0A000003.
//
// Every message runs under the global critical region (recursive), so no message uses a playlist
// that another thread is deleting. The sleeps that slow down polls from other threads than the
// main thread happen outside the region. Message records are guest data: each is read and written
// only where guest memory is committed, and texts are bounded.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "system/xam/app_manager.h"

namespace qov::system {
class XStaticUntypedEnumerator;
}
namespace qov::runtime {
class GuestRecord;
}

namespace qov::kernel::xam::apps {

class XmpApp final : public system::xam::App {
 public:
  static constexpr uint32_t kAppId = 0xFA;
  // One custom song's enumeration row.
  static constexpr uint32_t kSongRowSize = 820;
  // Units of a title in a row or a current-song field (20 wide, the last left 0).
  static constexpr size_t kTitleUnits = 19;
  // A guest text (playlist name, song text, requested title) is read up to this many units.
  static constexpr size_t kMaxTextUnits = 4096;

  // Playback states as the title sees them.
  enum State : uint32_t { kIdle = 0, kPlaying = 1, kPaused = 2 };

  struct TitleSong {
    uint32_t handle = 0;
    // Texts 1 to 6 as the title gave them; text 2 is the title.
    std::u16string texts[6];
    uint32_t values[3] = {};
  };
  struct TitlePlaylist {
    uint32_t handle = 0;
    std::u16string name;
    uint32_t flags = 0;
    std::vector<std::unique_ptr<TitleSong>> songs;
  };
  struct CustomSong {
    // Position in the list plus 1.
    uint32_t id = 0;
    std::filesystem::path path;
    // The file name without its last extension, at most kTitleUnits units.
    std::u16string title;
    // 1 for ".mp3", else 0.
    uint32_t format_code = 0;
  };

  explicit XmpApp(system::KernelState* kernel_state);
  ~XmpApp() override;

  uint32_t DispatchMessageSync(uint32_t message, uint32_t buffer_ptr,
                               uint32_t buffer_length) override;

  // Appends one kSongRowSize row per custom song, in list order, to a song enumerator made for
  // the title (scanning the folder first when this run has not yet).
  void EnumerateCustomSongs(system::XStaticUntypedEnumerator* enumerator);

  // Scans the music folder once per app; a caller that arrives during the scan waits for it.
  // The list is final afterwards.
  void EnsureCustomMusicLoaded();
  const std::vector<CustomSong>& custom_songs() const { return custom_songs_; }

  // `text` cut to at most `units` units without splitting a surrogate pair.
  static std::u16string CutText(std::u16string_view text, size_t units);

 private:
  uint32_t Dispatch(uint32_t message, const runtime::GuestRecord& record, uint32_t buffer_length);

  uint32_t XMPGetStatus(uint32_t status_ptr);
  uint32_t XMPCreateTitlePlaylist(uint32_t songs_ptr, uint32_t song_count, uint32_t name_ptr,
                                  const std::u16string& name, uint32_t flags,
                                  uint32_t song_handles_ptr, uint32_t storage_ptr);
  uint32_t XMPDeleteTitlePlaylist(uint32_t playlist_handle);
  uint32_t XMPStop(uint32_t flags);
  uint32_t XMPPlayTitlePlaylist(uint32_t playlist_handle, uint32_t song_handle);
  uint32_t XMPContinue();
  uint32_t XMPPause();
  uint32_t XMPNext();
  uint32_t XMPPrevious();
  uint32_t XMPPlayCustomSong(const CustomSong* song);
  uint32_t GetCurrentSong(const runtime::GuestRecord& record);
  uint32_t PlayRequest(const runtime::GuestRecord& record);
  uint32_t GetPlaybackController(const runtime::GuestRecord& record);
  void OnStateChanged();

  // The guest text at `address` (0: empty), up to its zero unit, the end of readable memory or
  // kMaxTextUnits units.
  std::u16string ReadText(uint32_t address) const;
  // Whether a 4-byte output at `address` may be written (0 is skipped, so it passes).
  bool OutputOk(uint32_t address) const;
  void WriteWord(uint32_t address, uint32_t value) const;
  // Writes `text` cut to kTitleUnits units as big-endian units at host `out`, zero-filling the
  // rest of its 20-unit field.
  static void WriteTitleField(uint8_t* out, std::u16string_view text);

  void ScanCustomMusic();

  // Plain fields, guarded by the global critical region (every message runs under it).
  uint32_t state_ = kIdle;
  uint32_t playback_client_ = 1;
  uint32_t behavior_[3] = {};
  float volume_ = 1.0f;
  TitlePlaylist* active_playlist_ = nullptr;
  int32_t song_index_ = 0;
  const CustomSong* current_custom_song_ = nullptr;
  std::unordered_map<uint32_t, std::unique_ptr<TitlePlaylist>> playlists_;
  uint32_t last_playlist_handle_ = 1;
  uint32_t last_song_handle_ = 1;

  std::once_flag custom_music_once_;
  std::vector<CustomSong> custom_songs_;

  std::atomic<uint64_t> status_queries_{0};
  std::atomic<uint64_t> controller_queries_{0};
};

}  // namespace qov::kernel::xam::apps
