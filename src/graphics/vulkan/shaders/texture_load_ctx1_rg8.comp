#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of CTX1 to RG8 (decompressed), unscaled.
#define LOAD_SHADER 32
#define LOAD_SCALED 0
#include "texture_load.glsli"
