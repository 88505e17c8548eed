#include "audio/music_track.h"

#include <algorithm>

#include "audio/music_track_reader.h"

namespace qov::audio {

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
  const double wanted = std::max(static_cast<double>(frames) * ratio, 1.0);
  const uint64_t count =
      wanted >= static_cast<double>(max_frames) ? max_frames : static_cast<uint64_t>(wanted);
  out.assign(2 * count, 0.0f);

  const uint64_t last = frames - 1;
  float* o = out.data();
  // The interpolation of channel k between source frames i0 and i1: (s0 + (s1 - s0) x t).
  const auto step = [&](uint64_t j, const float*& s0, const float*& s1, float& t) {
    const double p = static_cast<double>(j) / ratio;
    // p < frames (j < frames x ratio): the signed conversion is exact, and one instruction where
    // the unsigned one is a branch.
    const uint64_t i0 = std::min(static_cast<uint64_t>(static_cast<int64_t>(p)), last);
    const uint64_t i1 = std::min(i0 + 1, last);
    t = static_cast<float>(p - static_cast<double>(i0));
    s0 = source + i0 * channels;
    s1 = source + i1 * channels;
  };
  const float* s0;
  const float* s1;
  float t;
  if (channels == 2) {
    // Most songs: no fold, and a loop the compiler keeps in registers.
    for (uint64_t j = 0; j < count; ++j) {
      step(j, s0, s1, t);
      o[2 * j] = s0[0] + (s1[0] - s0[0]) * t;
      o[2 * j + 1] = s0[1] + (s1[1] - s0[1]) * t;
    }
    return out;
  }
  for (uint64_t j = 0; j < count; ++j) {
    step(j, s0, s1, t);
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
    o[2 * j] = left;
    o[2 * j + 1] = right;
  }
  return out;
}

std::unique_ptr<CustomMusicTrack> DecodeTrack(const std::filesystem::path& path,
                                              uint32_t output_rate, std::string& error) {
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

  std::vector<float> source;
  std::vector<float> buffer(static_cast<size_t>(channels) * kTrackReadFrames);
  const uint64_t max_frames = kMaxSourceSamples / channels;
  uint64_t frames = 0;
  while (frames < max_frames) {
    const uint64_t want = std::min(kTrackReadFrames, max_frames - frames);
    const uint64_t got = std::min(reader->ReadFrames(buffer.data(), want), want);
    if (got == 0)
      break;
    source.insert(source.end(), buffer.begin(), buffer.begin() + got * channels);
    frames += got;
  }
  buffer = {};
  if (source.empty()) {
    error = "decoded zero samples";
    return nullptr;
  }

  auto track = std::make_unique<CustomMusicTrack>();
  track->source_rate = rate;
  track->source_channels = channels;
  track->samples = ResampleToStereo(source.data(), frames, channels, rate, output_rate);
  track->duration = output_rate != 0 ? track->frame_count() * 1000 / output_rate : 0;
  track->decoder = std::move(decoder);
  return track;
}

}  // namespace qov::audio
