#version 450
#extension GL_GOOGLE_include_directive : require
// The 64bpp resolve clear of the EDRAM buffer, unscaled.
#define RESOLVE_SCALED 0
#define RESOLVE_CLEAR_64BPP 1
#include "resolve_clear.glsli"
