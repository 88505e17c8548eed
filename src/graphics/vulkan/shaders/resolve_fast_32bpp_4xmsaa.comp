#version 450
#extension GL_GOOGLE_include_directive : require
// The resolve copy "Fast 32bpp 4xMSAA", unscaled.
#define RESOLVE_SCALED 0
#define RESOLVE_COPY 1
#include "resolve_copy.glsli"
