#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of DXT3A as 1_1_1_1 to B4G4R4A4 (decompressed), unscaled.
#define LOAD_SHADER 30
#define LOAD_SCALED 0
#include "texture_load.glsli"
