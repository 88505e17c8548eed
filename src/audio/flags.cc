// The audio settings. Registered at static initialisation; this unit is linked into every program
// that uses the audio library as an object of its own (see CMakeLists.txt), so its registrations
// stay even where nothing refers to a setting.

#include "core/cvar.h"

QOV_DEFINE_BOOL(ffmpeg_verbose, false, "Verbose FFmpeg output (debug and above)", "Audio");
// Read once by each audio system at construction; the clamp to 4..64 there is the only range.
QOV_DEFINE_INT32(audio_maxqframes, 8,
                 "Max buffered audio frames (range 4-64). Lower reduces latency but may cause "
                 "stuttering.",
                 "Audio");
// Read for every chunk an output driver plays; the custom music is not muted by it.
QOV_DEFINE_BOOL(audio_mute, false, "Mute audio output", "Audio");
