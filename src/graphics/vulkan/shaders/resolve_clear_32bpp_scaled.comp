#version 450
#extension GL_GOOGLE_include_directive : require
// The 32bpp resolve clear of the EDRAM buffer, resolution-scaled.
#define RESOLVE_SCALED 1
#define RESOLVE_CLEAR_64BPP 0
#include "resolve_clear.glsli"
