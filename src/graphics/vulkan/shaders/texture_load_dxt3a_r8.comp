#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of DXT3A to R8 (decompressed), unscaled.
#define LOAD_SHADER 28
#define LOAD_SCALED 0
#include "texture_load.glsli"
