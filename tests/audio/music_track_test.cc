// Music track decoding over files written at test time by libsndfile and by the encoders `lame`
// and `oggenc`: the choice of reader by extension, the error texts, the resampling and fold
// arithmetic, and files that are broken in every way a user's folder may hold them.

#include "audio/music_track.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <random>
#include <string>

#include "audio/music_track_reader.h"
#include "common/log_capture.h"
#include "common/temp_folder.h"
#include "music_fixture.h"

namespace qov::audio {
namespace {

using music_fixture::Sound;

// Float samples reach the file without being rounded to an integer step, so tests that write with
// this format can compare decoded output with the source by exact equality. The encoder tests and
// the PCM files choose other formats.
constexpr int kFloatWav = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

// Each test runs on its own fixture object, and so on its own folder. Write puts a file in the
// folder and returns its path, which Decode turns into a track at an output rate of 48,000 Hz, so
// every expected frame count and duration in these tests is counted at that rate.
class MusicTrackTest : public ::testing::Test {
 protected:
  std::filesystem::path Write(const std::string& name, int format, const Sound& sound) {
    const std::filesystem::path path = folder_ / name;
    // A failed write is recorded but does not stop the test, and the path is returned either way.
    // The decode that follows may then fail as well, so the first failure in the log is the one to
    // read.
    EXPECT_TRUE(music_fixture::WriteSound(path, format, sound))
        << name << ": " << sf_strerror(nullptr);
    return path;
  }
  std::unique_ptr<CustomMusicTrack> Decode(const std::filesystem::path& path,
                                           std::string* error_out = nullptr) {
    // The caller's text goes in as well as out. A test can therefore preset a marker and see
    // whether a successful decode left it alone.
    std::string error = error_out != nullptr ? *error_out : std::string();
    std::unique_ptr<CustomMusicTrack> track = DecodeTrack(path, 48000, error);
    // With error_out the caller judges the result, which may well be null. Without it, a null
    // track counts as a failure here and its error text is logged, but the test goes on, so
    // callers still need their own ASSERT_TRUE before they use the track.
    if (error_out != nullptr)
      *error_out = error;
    else
      EXPECT_TRUE(track) << path << ": " << error;
    return track;
  }
  // The interpolation as specified: position in double, the blend in floats.
  static float Lerp(float a, float b, float t) { return a + (b - a) * t; }

  test::TempFolder folder_{"qov-music"};
};

TEST(FormatFromExtensionTest, TheLastExtensionLowerCasedNamesTheFormat) {
  struct Case {
    const char* path;
    const char* format;
  };
  // Only the last dot of the last path component counts, so "album.ogg/x.wav" is a WAV and
  // "dir.mp3/noext" has no extension at all. Near misses such as "mpeg", "oga" and "wave" are
  // unknown, and so is the empty extension of "x.".
  const Case cases[] = {
      {"a/Song.MP3", "mp3"},    {"song.mp3", "mp3"},
      {"x.FlAc", "flac"},       {"x.wav", "wav"},
      {"x.OGG", "ogg"},         {"album.ogg/x.wav", "wav"},
      {"x.tar.flac", "flac"},   {"song", "unknown"},
      {"song.mp4", "unknown"},  {"x.mpeg", "unknown"},
      {"x.oga", "unknown"},     {"x.wave", "unknown"},
      {"x.mp3.bak", "unknown"}, {"dir.mp3/noext", "unknown"},
      {"x.", "unknown"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatFromExtension(c.path), c.format) << c.path;
}

TEST_F(MusicTrackTest, AStereoFileAtTheOutputRateComesOutUnchanged) {
  const Sound sound = music_fixture::Noise(48000, 2, 1000, 1);
  std::unique_ptr<CustomMusicTrack> track = Decode(Write("a.wav", kFloatWav, sound));
  ASSERT_TRUE(track);
  // At equal rates each output position falls exactly on a source frame, so nothing is blended and
  // the floats must match bit for bit.
  EXPECT_EQ(track->samples, sound.samples);
  EXPECT_EQ(track->source_rate, 48000u);
  EXPECT_EQ(track->source_channels, 2u);
  EXPECT_EQ(track->duration, 20u);  // 1,000 frames: 20.83 ms
  EXPECT_EQ(track->decoder, "libsndfile");
}

TEST_F(MusicTrackTest, HalfTheRateDoublesTheFramesWithAveragesAndAClampedTail) {
  constexpr uint64_t kFrames = 300;
  const Sound sound = music_fixture::Noise(24000, 2, kFrames, 2);
  std::unique_ptr<CustomMusicTrack> track = Decode(Write("half.wav", kFloatWav, sound));
  ASSERT_TRUE(track);
  ASSERT_EQ(track->frame_count(), 2 * kFrames);
  const auto s = [&](uint64_t frame, int k) { return sound.samples[frame * 2 + k]; };
  // Output frame j lies at source position j / 2: j = 4 is source frame 2 itself, and j = 5 is
  // halfway between frames 2 and 3. The loop stops two frames early because j = 599 lies at 299.5
  // and there is no frame 300 to blend with.
  for (uint64_t j = 0; j < 2 * kFrames - 2; ++j) {
    for (int k = 0; k < 2; ++k) {
      const float expected = j % 2 == 0 ? s(j / 2, k) : Lerp(s(j / 2, k), s(j / 2 + 1, k), 0.5f);
      ASSERT_EQ(track->samples[j * 2 + k], expected) << j << " " << k;
    }
  }
  // The last two output frames both hold the last source frame.
  for (uint64_t j : {2 * kFrames - 2, 2 * kFrames - 1}) {
    EXPECT_EQ(track->samples[j * 2], s(kFrames - 1, 0));
    EXPECT_EQ(track->samples[j * 2 + 1], s(kFrames - 1, 1));
  }
  // 600 frames x 1000 / 48000 is 12.5 ms, and the fraction is dropped.
  EXPECT_EQ(track->duration, 12u);
}

TEST_F(MusicTrackTest, OneSecondAt44100GivesOneSecondAt48000) {
  const Sound sound = music_fixture::Noise(44100, 2, 44100, 3);
  std::unique_ptr<CustomMusicTrack> track = Decode(Write("cd.wav", kFloatWav, sound));
  ASSERT_TRUE(track);
  EXPECT_EQ(track->frame_count(), 48000u);
  EXPECT_EQ(track->duration, 1000u);
  EXPECT_EQ(track->source_rate, 44100u);
  // Spot checks of the interpolation against the formula.
  const double ratio = 48000.0 / 44100.0;
  // The picks cover the start, the middle and the end. Frame 1 lies at 0.91875, between source
  // frames 0 and 1. Frame 47,999 lies at about 44,099.08, past the last source frame, so i1 is
  // held at 44,099 and the blend yields that frame unchanged.
  for (uint64_t j : {1ull, 7ull, 12345ull, 47998ull, 47999ull}) {
    // The results are compared exactly, so this must take the same steps as the resampler.
    // Multiplying by an inverted ratio, or narrowing to float earlier, could change the last bit.
    const double p = static_cast<double>(j) / ratio;
    const uint64_t i0 = static_cast<uint64_t>(p);
    const uint64_t i1 = std::min<uint64_t>(i0 + 1, 44099);
    const float t = static_cast<float>(p - static_cast<double>(i0));
    EXPECT_EQ(track->samples[2 * j], Lerp(sound.samples[2 * i0], sound.samples[2 * i1], t)) << j;
  }
}

TEST_F(MusicTrackTest, MonoPlaysLeftAndSixChannelsFoldHalfOfTheRestIntoBothSides) {
  const Sound mono = music_fixture::Noise(48000, 1, 500, 4);
  std::unique_ptr<CustomMusicTrack> track = Decode(Write("mono.wav", kFloatWav, mono));
  ASSERT_TRUE(track);
  ASSERT_EQ(track->frame_count(), 500u);
  // The single channel goes to the left side only. The right side is exact silence, not a copy.
  for (uint64_t j = 0; j < 500; ++j) {
    ASSERT_EQ(track->samples[2 * j], mono.samples[j]);
    ASSERT_EQ(track->samples[2 * j + 1], 0.0f);
  }

  const Sound six = music_fixture::Noise(48000, 6, 500, 5);
  track = Decode(Write("six.wav", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, six));
  ASSERT_TRUE(track);
  EXPECT_EQ(track->source_channels, 6u);
  ASSERT_EQ(track->frame_count(), 500u);
  for (uint64_t j = 0; j < 500; ++j) {
    const float* v = &six.samples[j * 6];
    float left = v[0], right = v[1];
    // The additions run in channel order because float addition depends on its order and the
    // comparison is exact. The sum is not clamped: with noise up to 0.9, a side can reach 0.9 + 4
    // x 0.45 = 2.7.
    for (int k = 2; k < 6; ++k) {
      left = left + 0.5f * v[k];
      right = right + 0.5f * v[k];
    }
    ASSERT_EQ(track->samples[2 * j], left) << j;
    ASSERT_EQ(track->samples[2 * j + 1], right) << j;
  }
}

TEST_F(MusicTrackTest, AFileTooShortForOneOutputFrameStillGivesOne) {
  // One frame at 96,000 Hz is half an output frame, which would round down to none. The track must
  // hold one frame all the same, while its duration, 1 x 1000 / 48000, still comes to 0 ms.
  const Sound one = music_fixture::Noise(96000, 2, 1, 6);
  std::unique_ptr<CustomMusicTrack> track = Decode(Write("short.wav", kFloatWav, one));
  ASSERT_TRUE(track);
  ASSERT_EQ(track->frame_count(), 1u);
  EXPECT_EQ(track->samples[0], one.samples[0]);
  EXPECT_EQ(track->samples[1], one.samples[1]);
  EXPECT_EQ(track->duration, 0u);
}

TEST_F(MusicTrackTest, FlacSixteenBitSamplesArriveScaledByTheirRange) {
  std::vector<int16_t> pcm;
  // The multiplier is odd, so the 4,000 values are all different and spread over the 16-bit range.
  // The first is -32768, which must arrive as exactly -1.0. Dividing by a power of two loses
  // nothing, hence the exact comparison below.
  for (int i = 0; i < 4000; ++i)
    pcm.push_back(static_cast<int16_t>((i * 7919) % 65536 - 32768));
  // The capital letters and the space take the path through the extension lookup as a user's file
  // name would.
  const std::filesystem::path path = folder_ / "Track 01.FLAC";
  ASSERT_TRUE(music_fixture::WritePcm16(path, SF_FORMAT_FLAC, 48000, 2, pcm));
  std::unique_ptr<CustomMusicTrack> track = Decode(path);
  ASSERT_TRUE(track);
  ASSERT_EQ(track->samples.size(), pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i)
    ASSERT_EQ(track->samples[i], static_cast<float>(pcm[i]) / 32768.0f) << i;
}

TEST_F(MusicTrackTest, OggVorbisThroughStbVorbisAgreesWithLibvorbis) {
  // A missing encoder fails the test instead of skipping it, so the machine that runs the tests
  // needs the tool installed.
  ASSERT_TRUE(music_fixture::HaveTool("oggenc")) << "oggenc (vorbis-tools) is not installed";
  const std::filesystem::path wav = Write("tone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                                          music_fixture::Sine(48000, 2, 48000, 440.0, 0.5f));
  const std::filesystem::path ogg = folder_ / "tone.ogg";
  ASSERT_TRUE(
      music_fixture::Run("oggenc --quiet -q 4 -o '" + ogg.string() + "' '" + wav.string() + "'"));
  std::unique_ptr<CustomMusicTrack> track = Decode(ogg);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->decoder, "stb_vorbis");
  EXPECT_EQ(track->source_rate, 48000u);
  EXPECT_EQ(track->source_channels, 2u);
  // libsndfile decodes the same stream with libvorbis: the two decoders agree closely.
  const Sound reference = music_fixture::ReadSound(ogg);
  ASSERT_EQ(reference.channels, 2u);
  EXPECT_NEAR(static_cast<double>(track->frame_count()), static_cast<double>(reference.frames()),
              2048.0);
  // The decoders may disagree on the length, so only the frames both have are compared. They are
  // compared from index 0 without any alignment: one frame of offset would change this tone by up
  // to about 0.029 near its zero crossings, far over the limit of 0.001.
  const uint64_t common = std::min<uint64_t>(track->frame_count(), reference.frames());
  double worst = 0.0;
  for (uint64_t i = 0; i < 2 * common; ++i)
    worst = std::max(worst, std::fabs(double(track->samples[i]) - double(reference.samples[i])));
  EXPECT_LT(worst, 1e-3);
  EXPECT_NEAR(static_cast<double>(track->duration), 1000.0, 50.0);
}

TEST_F(MusicTrackTest, Mp3ByLameDecodesToTheToneItWasMadeFrom) {
  ASSERT_TRUE(music_fixture::HaveTool("lame")) << "lame is not installed";
  const Sound tone = music_fixture::Sine(44100, 2, 44100, 1000.0, 0.5f);
  const std::filesystem::path wav = Write("tone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, tone);
  const std::filesystem::path mp3 = folder_ / "Song.MP3";
  ASSERT_TRUE(
      music_fixture::Run("lame --quiet -b 192 '" + wav.string() + "' '" + mp3.string() + "'"));
  std::unique_ptr<CustomMusicTrack> track = Decode(mp3);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->decoder, "libsndfile");
  EXPECT_EQ(track->source_rate, 44100u);
  EXPECT_EQ(track->source_channels, 2u);
  // Encoder delay and padding aside, one second of sound.
  EXPECT_NEAR(static_cast<double>(track->duration), 1000.0, 80.0);
  // The tone's level (RMS of 0.5 / sqrt 2) and frequency (2,000 zero crossings a second).
  double sum = 0.0;
  uint64_t crossings = 0;
  // The window runs from 0.1 s to 0.9 s of the output, which keeps the encoder's delay and padding
  // out of the measurements. It also starts above 0, so the look back at frame j - 1 has a frame
  // to read.
  const uint64_t begin = 4800, end = 43200;
  for (uint64_t j = begin; j < end; ++j) {
    const float left = track->samples[2 * j];
    sum += double(left) * left;
    // A crossing is a change of sign between neighbouring left samples, with zero counted as
    // positive. A 1,000 Hz tone crosses twice a cycle, so the 0.8 s window should hold about
    // 1,600, and the tolerance of 20 a second allows 16 either way.
    if ((track->samples[2 * (j - 1)] < 0.0f) != (left < 0.0f))
      ++crossings;
  }
  EXPECT_NEAR(std::sqrt(sum / double(end - begin)), 0.5 / std::sqrt(2.0), 0.02);
  EXPECT_NEAR(double(crossings) / (double(end - begin) / 48000.0), 2000.0, 20.0);
}

TEST_F(MusicTrackTest, EveryFailureEndsWithItsText) {
  const Sound sound = music_fixture::Noise(48000, 2, 100, 7);
  const std::filesystem::path wav = Write("real.wav", kFloatWav, sound);
  const std::filesystem::path flac = Write("real.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, sound);
  // Gives the same bytes another name, so that only the extension differs. The source files must
  // already be written, since the copies are made while the table below is being built.
  const auto copy = [&](const std::filesystem::path& from, const std::string& name) {
    std::filesystem::copy_file(from, folder_ / name);
    return folder_ / name;
  };
  struct Case {
    std::filesystem::path path;
    const char* error;
  };
  // "song.mp4" does not exist, yet its error is about the extension, so the extension is checked
  // before the file is opened. The texts name dr_mp3, dr_flac and dr_wav even though a decoded WAV
  // or MP3 reports "libsndfile" as its decoder. The empty WAV opens properly and fails only once
  // no frames come out of it.
  const Case cases[] = {
      {folder_ / "song.mp4", "unsupported extension unknown"},
      {folder_ / "song", "unsupported extension unknown"},
      {wav, nullptr},
      // The extension alone chooses the reader: another format's content fails in it.
      {copy(wav, "wav-named.mp3"), "dr_mp3 failed to open"},
      {copy(wav, "wav-named.flac"), "dr_flac failed to open"},
      {copy(flac, "flac-named.wav"), "dr_wav failed to open"},
      {folder_ / "missing.mp3", "dr_mp3 failed to open"},
      {folder_ / "missing.flac", "dr_flac failed to open"},
      {folder_ / "missing.wav", "dr_wav failed to open"},
      {folder_ / "missing.ogg", "stb_vorbis failed to open (0)"},
      {Write("empty.wav", kFloatWav, Sound{48000, 2, {}}), "decoded zero samples"},
  };
  for (const Case& c : cases) {
    // The marker checks both outcomes: success must leave the caller's text alone, and failure
    // must replace all of it rather than append to it.
    std::string error = "untouched";
    std::unique_ptr<CustomMusicTrack> track = Decode(c.path, &error);
    if (c.error == nullptr) {
      EXPECT_TRUE(track) << c.path;
      EXPECT_EQ(error, "untouched") << c.path;
    } else {
      EXPECT_FALSE(track) << c.path;
      EXPECT_EQ(error, c.error) << c.path;
    }
  }
  // stb_vorbis names its own reason for a file that is no Vorbis stream.
  std::string error;
  EXPECT_FALSE(Decode(copy(wav, "wav-named.ogg"), &error));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // number in brackets is left open, except that it must differ from the 0 reported for a missing
  // file.
  EXPECT_EQ(error.rfind("stb_vorbis failed to open (", 0), 0u) << error;
  EXPECT_NE(error, "stb_vorbis failed to open (0)");
}

TEST_F(MusicTrackTest, BrokenFilesEndInATrackOrAnErrorNeverACrash) {
  // The fixed seed makes the same broken bytes on each run, so a failure can be repeated.
  std::mt19937 random(8);
  std::vector<std::filesystem::path> paths;
  const auto add = [&](const std::string& name, const std::string& bytes) {
    test::WriteWholeFile(folder_ / name, bytes);
    paths.push_back(folder_ / name);
  };
  std::string noise(20000, '\0');
  for (char& c : noise)
    c = static_cast<char>(random());
  for (const char* extension : {".mp3", ".flac", ".wav", ".ogg"}) {
    add(std::string("noise") + extension, noise);
    add(std::string("empty") + extension, "");
  }
  // Real files cut short, and with their middles overwritten.
  const Sound sound = music_fixture::Sine(44100, 2, 20000, 300.0, 0.7f);
  const std::filesystem::path sources[] = {
      Write("w.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, sound),
      Write("f.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, sound),
      Write("o.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, sound),
  };
  for (const std::filesystem::path& source : sources) {
    const std::string bytes = test::ReadWholeFile(source);
    // The cuts leave 4 bytes, 44 bytes, a third of the file, and all but the last byte. The length
    // is part of the new name, which keeps the cuts of one source from overwriting each other.
    for (size_t cut : {size_t{4}, size_t{44}, bytes.size() / 3, bytes.size() - 1}) {
      add("cut" + std::to_string(cut) + source.extension().string(), bytes.substr(0, cut));
    }
    std::string smashed = bytes;
    // Only the second quarter is overwritten. The start of the file stays intact, so a reader can
    // get past the opening and meet the damage while decoding.
    for (size_t i = smashed.size() / 4; i < smashed.size() / 2; ++i)
      smashed[i] = static_cast<char>(random());
    add("smashed" + source.extension().string(), smashed);
  }
  for (const std::filesystem::path& path : paths) {
    std::string error;
    std::unique_ptr<CustomMusicTrack> track = DecodeTrack(path, 48000, error);
    // Either outcome passes, but it must be complete: a track has at least one frame and a
    // duration that matches its frame count, and a refusal has an error text.
    if (track) {
      EXPECT_GT(track->frame_count(), 0u) << path;
      EXPECT_EQ(track->frame_count() * 1000 / 48000, track->duration) << path;
    } else {
      EXPECT_FALSE(error.empty()) << path;
    }
  }
}

// A header's sample rate is guest-independent but user data all the same: a rate no real file
// has is refused with its text, before anything is decoded (a 10 KB WAV said to be at 1 Hz would
// otherwise become 46 minutes of output and a gigabyte of memory).
TEST_F(MusicTrackTest, AnImplausibleSampleRateIsRefusedWithItsText) {
  struct Case {
    uint32_t rate;
    bool refused;
  };
  // Both limits are themselves accepted: 8,000 and 384,000 Hz decode, while one step outside
  // either is refused.
  for (const Case c : {Case{1, true}, Case{7999, true}, Case{8000, false}, Case{384000, false},
                       Case{384001, true}}) {
    std::vector<int16_t> pcm(5000, 1000);
    const std::filesystem::path path = folder_ / ("rate" + std::to_string(c.rate) + ".wav");
    ASSERT_TRUE(music_fixture::WritePcm16(path, SF_FORMAT_WAV, c.rate, 1, pcm)) << c.rate;
    std::string error;
    std::unique_ptr<CustomMusicTrack> track = Decode(path, &error);
    if (c.refused) {
      EXPECT_FALSE(track) << c.rate;
      EXPECT_EQ(error, "implausible sample rate " + std::to_string(c.rate) + " Hz");
    } else {
      EXPECT_TRUE(track) << c.rate << ": " << error;
    }
  }
}

// A song read in pieces, in reads of any size, is the song decoded at once, float for float,
// across the pieces' joins; OpenTrack's first piece and its stream together make the same.
TEST_F(MusicTrackTest, AStreamReadInPiecesGivesTheWholeSongsFrames) {
  // Resampling from 44,100 to 48,000 Hz only adds frames, so the song is longer than one piece
  // whether it is counted in source or in output frames.
  const Sound sound = music_fixture::Noise(44100, 2, kTrackPieceFrames + 30000, 9);
  const std::filesystem::path path = Write("long.wav", kFloatWav, sound);
  std::unique_ptr<CustomMusicTrack> whole = Decode(path);
  ASSERT_TRUE(whole);
  std::string error;
  std::unique_ptr<CustomMusicTrack> opened = OpenTrack(path, 48000, error);
  ASSERT_TRUE(opened) << error;
  ASSERT_TRUE(opened->stream) << "longer than one piece";
  EXPECT_EQ(opened->duration, whole->duration) << "from the file's own frame count";
  std::vector<float> joined = opened->samples;
  std::vector<float> buffer(2 * 7777);
  // Read returns the number of frames it delivered, and 0 marks the end. A read may be short, so
  // only the first 2 x got floats of the buffer are new; the rest is left from the read before.
  for (uint64_t got; (got = opened->stream->Read(buffer.data(), 7777)) != 0;)
    joined.insert(joined.end(), buffer.begin(), buffer.begin() + 2 * got);
  ASSERT_EQ(joined.size(), whole->samples.size());
  EXPECT_TRUE(joined == whole->samples);
  // Ties both ways of decoding to a single resampling of the source in memory. Without this, the
  // two could agree with each other and still share an error at the joins.
  EXPECT_EQ(whole->samples,
            ResampleToStereo(sound.samples.data(), sound.frames(), 2, 44100, 48000));
}

// A song longer than its bound is cut there with one line.
TEST_F(MusicTrackTest, ASongCutByItsBoundLogsOneLine) {
  test::LogCapture log;
  const std::filesystem::path path =
      Write("bounded.wav", kFloatWav, music_fixture::Noise(48000, 2, 4000, 10));
  // The last argument is the bound, here 1,000 of the file's 4,000 frames. Reads of 600 therefore
  // give 600, 400 and then 0, and the log names the cut at 1000 x 1000 / 48000 = 20 ms. The read
  // after the end must not log the line again.
  TrackStream stream(OpenWavReader(path), path, 48000, 2, 48000, 1000);
  std::vector<float> buffer(2 * 600);
  EXPECT_EQ(stream.Read(buffer.data(), 600), 600u);
  EXPECT_EQ(stream.Read(buffer.data(), 600), 400u);
  EXPECT_EQ(stream.Read(buffer.data(), 600), 0u);
  EXPECT_EQ(log.Count("custom music: '" + path.string() + "' cut at 20 ms"), 1u)
      << ::testing::PrintToString(log.Lines());
}

TEST(ResampleToStereoTest, ResultsAreCappedAndEmptyInputsGiveNothing) {
  const std::vector<float> source = {0.25f, -0.25f, 0.5f, -0.5f};
  // A corrupt rate of 1 Hz asks for 96,000 frames of two: the cap holds.
  const std::vector<float> capped = ResampleToStereo(source.data(), 2, 2, 1, 48000, 1000);
  ASSERT_EQ(capped.size(), 2000u);
  EXPECT_EQ(capped[0], 0.25f);
  EXPECT_EQ(capped[1], -0.25f);
  // Without the cap: all 96,000, ending on the last frame.
  const std::vector<float> full = ResampleToStereo(source.data(), 2, 2, 1, 48000);
  // Two frames at 1 Hz last two seconds, which is 96,000 frames of two floats. From output frame
  // 48,000 on, the position is at or past the last source frame, so the second half repeats it.
  ASSERT_EQ(full.size(), 2u * 96000u);
  EXPECT_EQ(full.back(), -0.5f);
  // One argument at a time is zero: the frame count, the channels, the source rate, then the
  // output rate. Each alone must give an empty result.
  EXPECT_TRUE(ResampleToStereo(source.data(), 0, 2, 48000, 48000).empty());
  EXPECT_TRUE(ResampleToStereo(source.data(), 2, 0, 48000, 48000).empty());
  EXPECT_TRUE(ResampleToStereo(source.data(), 2, 2, 0, 48000).empty());
  EXPECT_TRUE(ResampleToStereo(source.data(), 2, 2, 48000, 0).empty());
}

}  // namespace
}  // namespace qov::audio
