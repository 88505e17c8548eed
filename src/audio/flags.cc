// The audio settings. Registered at static initialisation; this unit is linked into every program
// that uses the audio library as an object of its own (see CMakeLists.txt), so its registrations
// stay even where nothing refers to a setting.

#include "core/cvar.h"

QOV_DEFINE_BOOL(ffmpeg_verbose, false, "Verbose FFmpeg output (debug and above)", "Audio");
