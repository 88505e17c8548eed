#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of DXT2/3 to RGBA8 (decompressed), unscaled.
#define LOAD_SHADER 25
#define LOAD_SCALED 0
#include "texture_load.glsli"
