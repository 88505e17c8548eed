#version 450
#extension GL_GOOGLE_include_directive : require
// The resolve copy "Full 128bpp", unscaled.
#define RESOLVE_SCALED 0
#define RESOLVE_COPY 8
#include "resolve_copy.glsli"
