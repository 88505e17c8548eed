#version 450
#extension GL_GOOGLE_include_directive : require
// The resolve copy "Full 128bpp", resolution-scaled.
#define RESOLVE_SCALED 1
#define RESOLVE_COPY 8
#include "resolve_copy.glsli"
