#version 450
#extension GL_GOOGLE_include_directive : require
// The resolve copy "Fast 32bpp 1x/2xMSAA", unscaled.
#define RESOLVE_SCALED 0
#define RESOLVE_COPY 0
#include "resolve_copy.glsli"
