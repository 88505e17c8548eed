#version 450
#extension GL_GOOGLE_include_directive : require
// The resolve copy "Full 64bpp", unscaled.
#define RESOLVE_SCALED 0
#define RESOLVE_COPY 7
#include "resolve_copy.glsli"
