#include "audio/music_track.h"

#include <algorithm>
#include <system_error>
#include <type_traits>

#include "audio/music_track_reader.h"
#include "core/filesystem.h"
#include "core/logging.h"

namespace qov::audio {

namespace {

// One output frame between source frames `s0` and `s1` at fraction `t`, folded to stereo: the
// arithmetic of ResampleToStereo, shared with the stream so that both give the same floats.
inline void InterpolateFrame(const float* s0, const float* s1, float t, uint32_t channels,
                             float* o) {
  if (channels == 2) {
    o[0] = s0[0] + (s1[0] - s0[0]) * t;
    o[1] = s0[1] + (s1[1] - s0[1]) * t;
    return;
  }
  float left = s0[0] + (s1[0] - s0[0]) * t;
  float right = 0.0f;
  if (channels >= 2) {
    right = s0[1] + (s1[1] - s0[1]) * t;
    for (uint32_t k = 2; k < channels; ++k) {
      const float half = 0.5f * (s0[k] + (s1[k] - s0[k]) * t);
      left = left + half;
      right = right + half;
    }
  }
  o[0] = left;
  o[1] = right;
}

// N = max(frames x ratio, 1) truncated, in 64 bits and capped.
uint64_t OutputFrames(uint64_t frames, double ratio, uint64_t max_frames) {
  const double wanted = std::max(static_cast<double>(frames) * ratio, 1.0);
  return wanted >= static_cast<double>(max_frames) ? max_frames : static_cast<uint64_t>(wanted);
}

}  // namespace

CustomMusicTrack::CustomMusicTrack() = default;
CustomMusicTrack::~CustomMusicTrack() = default;
CustomMusicTrack::CustomMusicTrack(CustomMusicTrack&&) noexcept = default;
CustomMusicTrack& CustomMusicTrack::operator=(CustomMusicTrack&&) noexcept = default;

std::string FormatFromExtension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  if (extension == ".flac")
    return "flac";
  if (extension == ".mp3")
    return "mp3";
  if (extension == ".wav")
    return "wav";
  if (extension == ".ogg")
    return "ogg";
  return "unknown";
}

std::vector<float> ResampleToStereo(const float* source, uint64_t frames, uint32_t channels,
                                    uint32_t rate, uint32_t output_rate, uint64_t max_frames) {
  std::vector<float> out;
  if (frames == 0 || channels == 0 || rate == 0 || output_rate == 0)
    return out;
  const double ratio = static_cast<double>(output_rate) / static_cast<double>(rate);
  // In 64 bits and capped: a corrupt rate must not ask for more than memory can hold.
  const uint64_t count = OutputFrames(frames, ratio, max_frames);
  out.assign(2 * count, 0.0f);
  const uint64_t last = frames - 1;
  float* o = out.data();
  const auto resample = [&](auto channel_count) {
    for (uint64_t j = 0; j < count; ++j) {
      const double p = static_cast<double>(j) / ratio;
      // p < frames (j < frames x ratio): the signed conversion is exact, and one instruction
      // where the unsigned one is a branch.
      const uint64_t i0 = std::min(static_cast<uint64_t>(static_cast<int64_t>(p)), last);
      const uint64_t i1 = std::min(i0 + 1, last);
      const float t = static_cast<float>(p - static_cast<double>(i0));
      InterpolateFrame(source + i0 * channels, source + i1 * channels, t,
                       static_cast<uint32_t>(channel_count), o + 2 * j);
    }
  };
  // Most songs are stereo: a loop of its own without the fold, which the compiler keeps in
  // registers.
  if (channels == 2)
    resample(std::integral_constant<uint32_t, 2>());
  else
    resample(channels);
  return out;
}

TrackStream::TrackStream(std::unique_ptr<TrackReader> reader, std::filesystem::path path,
                         uint32_t rate, uint32_t channels, uint32_t output_rate,
                         uint64_t max_frames)
    : reader_(std::move(reader)),
      path_(std::move(path)),
      rate_(rate),
      channels_(channels),
      output_rate_(output_rate),
      ratio_(static_cast<double>(output_rate) / static_cast<double>(rate)),
      max_frames_(max_frames),
      limit_(max_frames) {
  if (const uint64_t stated = reader_->GetFrameCount(); stated != 0)
    stated_frames_ = OutputFrames(stated, ratio_, max_frames_);
  block_.resize(static_cast<size_t>(channels_) * kTrackReadFrames);
}

TrackStream::~TrackStream() = default;

uint64_t TrackStream::expected_frames() const {
  return stated_frames_;
}

bool TrackStream::Fill() {
  if (source_ended_)
    return false;
  const uint64_t got =
      std::min(reader_->ReadFrames(block_.data(), kTrackReadFrames), kTrackReadFrames);
  if (got == 0) {
    source_ended_ = true;
    return false;
  }
  // Source frames before the next output frame's first one are done with.
  const uint64_t keep_from =
      std::min(static_cast<uint64_t>(static_cast<int64_t>(static_cast<double>(next_) / ratio_)),
               window_start_ + window_.size() / channels_);
  if (keep_from > window_start_) {
    window_.erase(window_.begin(), window_.begin() + static_cast<ptrdiff_t>(
                                                         (keep_from - window_start_) * channels_));
    window_start_ = keep_from;
  }
  window_.insert(window_.end(), block_.begin(), block_.begin() + got * channels_);
  return true;
}

uint64_t TrackStream::Read(float* out, uint64_t max_frames) {
  uint64_t produced = 0;
  while (produced < max_frames && next_ < limit_) {
    const double p = static_cast<double>(next_) / ratio_;
    uint64_t i0 = static_cast<uint64_t>(static_cast<int64_t>(p));
    // The frame needs source frames i0 and i0 + 1, unless the file ends before them.
    while (!source_ended_ && window_start_ + window_.size() / channels_ <= i0 + 1)
      Fill();
    const uint64_t available = window_start_ + window_.size() / channels_;
    if (source_ended_ && limit_ == max_frames_) {
      // The file's end is known: the song's length follows from it.
      limit_ = available == 0 ? 0 : OutputFrames(available, ratio_, max_frames_);
      if (next_ >= limit_)
        break;
    }
    if (available == 0)
      break;
    const uint64_t last = available - 1;
    i0 = std::min(i0, last);
    const uint64_t i1 = std::min(i0 + 1, last);
    const float t = static_cast<float>(p - static_cast<double>(i0));
    InterpolateFrame(&window_[(i0 - window_start_) * channels_],
                     &window_[(i1 - window_start_) * channels_], t, channels_, out + 2 * produced);
    ++produced;
    ++next_;
  }
  if (next_ >= max_frames_ && !source_ended_ && !cut_logged_) {
    cut_logged_ = true;
    QOV_LOG_WARN(kLogCore, "custom music: '{}' cut at {} ms: longer than its file's size allows",
                 filesystem::PathToUtf8(path_), next_ * 1000 / output_rate_);
  }
  return produced;
}

std::unique_ptr<TrackStream> OpenTrackStream(const std::filesystem::path& path,
                                             uint32_t output_rate, std::string& error,
                                             CustomMusicTrack* info) {
  // The content never chooses the decoder: only the extension does.
  const std::string kind = FormatFromExtension(path);
  std::unique_ptr<TrackReader> reader;
  std::string decoder;
  // MP3, FLAC and WAV through libsndfile, each with its own open-failure text.
  struct SndfileFormat {
    const char* kind;
    std::unique_ptr<TrackReader> (*open)(const std::filesystem::path&);
    const char* open_error;
  };
  static constexpr SndfileFormat kSndfileFormats[] = {
      {"mp3", &OpenMp3Reader, "dr_mp3 failed to open"},
      {"flac", &OpenFlacReader, "dr_flac failed to open"},
      {"wav", &OpenWavReader, "dr_wav failed to open"},
  };
  const auto sndfile = std::find_if(std::begin(kSndfileFormats), std::end(kSndfileFormats),
                                    [&](const SndfileFormat& f) { return kind == f.kind; });
  if (sndfile != std::end(kSndfileFormats)) {
    reader = sndfile->open(path);
    if (!reader) {
      error = sndfile->open_error;
      return nullptr;
    }
    decoder = "libsndfile";
  } else if (kind == "ogg") {
    int code = 0;
    reader = OpenVorbisReader(path, code);
    if (!reader) {
      error = "stb_vorbis failed to open (" + std::to_string(code) + ")";
      return nullptr;
    }
    decoder = "stb_vorbis";
  } else {
    error = "unsupported extension " + kind;
    return nullptr;
  }

  const uint32_t channels = reader->GetChannels();
  const uint32_t rate = reader->GetSampleRate();
  if (channels == 0 || rate == 0) {
    error = "decoder reported zero channels or sample rate";
    return nullptr;
  }
  if (rate < kMinSampleRate || rate > kMaxSampleRate) {
    error = "implausible sample rate " + std::to_string(rate) + " Hz";
    return nullptr;
  }
  std::error_code ec;
  const uint64_t file_bytes = std::filesystem::file_size(path, ec);
  const uint64_t bound = std::min(
      std::max((ec ? 0 : file_bytes) * kMaxFramesPerFileByte, kMinBoundSeconds * output_rate),
      kMaxTrackSeconds * output_rate);
  if (info != nullptr) {
    info->source_rate = rate;
    info->source_channels = channels;
    info->decoder = std::move(decoder);
  }
  return std::make_unique<TrackStream>(std::move(reader), path, rate, channels, output_rate, bound);
}

namespace {

// Reads up to `max_frames` frames of `stream` into `track`'s samples; false with the error text
// when the song gave none at all.
bool ReadPiece(TrackStream& stream, CustomMusicTrack& track, uint64_t max_frames,
               std::string& error) {
  // Room for the one frame OpenTrack may add.
  track.samples.reserve(2 * max_frames + 2);
  track.samples.resize(2 * max_frames);
  const uint64_t got = stream.Read(track.samples.data(), max_frames);
  track.samples.resize(2 * got);
  if (got == 0) {
    error = "decoded zero samples";
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<CustomMusicTrack> OpenTrack(const std::filesystem::path& path, uint32_t output_rate,
                                            std::string& error) {
  auto track = std::make_unique<CustomMusicTrack>();
  std::unique_ptr<TrackStream> stream = OpenTrackStream(path, output_rate, error, track.get());
  if (!stream || !ReadPiece(*stream, *track, kTrackPieceFrames, error))
    return nullptr;
  // Whether anything follows shows only by asking for it: one more frame decides.
  float probe[2];
  if (stream->Read(probe, 1) == 0) {
    track->duration = output_rate != 0 ? track->frame_count() * 1000 / output_rate : 0;
    return track;
  }
  // The probed frame is the first of the rest: it ends the piece, and the stream goes on after it.
  track->samples.push_back(probe[0]);
  track->samples.push_back(probe[1]);
  const uint64_t expected = std::max(stream->expected_frames(), track->frame_count());
  track->duration = output_rate != 0 ? expected * 1000 / output_rate : 0;
  track->stream = std::move(stream);
  return track;
}

std::unique_ptr<CustomMusicTrack> DecodeTrack(const std::filesystem::path& path,
                                              uint32_t output_rate, std::string& error) {
  auto track = std::make_unique<CustomMusicTrack>();
  std::unique_ptr<TrackStream> stream = OpenTrackStream(path, output_rate, error, track.get());
  if (!stream)
    return nullptr;
  std::vector<float> piece(2 * kTrackPieceFrames);
  for (;;) {
    const uint64_t got = stream->Read(piece.data(), kTrackPieceFrames);
    if (got == 0)
      break;
    track->samples.insert(track->samples.end(), piece.begin(), piece.begin() + 2 * got);
  }
  if (track->samples.empty()) {
    error = "decoded zero samples";
    return nullptr;
  }
  track->duration = output_rate != 0 ? track->frame_count() * 1000 / output_rate : 0;
  return track;
}

}  // namespace qov::audio
