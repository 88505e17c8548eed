#version 450
#extension GL_GOOGLE_include_directive : require
// The resolve copy "Full 16bpp", resolution-scaled.
#define RESOLVE_SCALED 1
#define RESOLVE_COPY 5
#include "resolve_copy.glsli"
