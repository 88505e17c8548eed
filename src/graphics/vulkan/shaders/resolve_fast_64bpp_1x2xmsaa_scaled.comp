#version 450
#extension GL_GOOGLE_include_directive : require
// The resolve copy "Fast 64bpp 1x/2xMSAA", resolution-scaled.
#define RESOLVE_SCALED 1
#define RESOLVE_COPY 2
#include "resolve_copy.glsli"
