#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of DXT5A to R8 (decompressed), unscaled.
#define LOAD_SHADER 31
#define LOAD_SCALED 0
#include "texture_load.glsli"
