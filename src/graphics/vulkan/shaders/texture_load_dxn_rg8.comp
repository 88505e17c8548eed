#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of DXN to RG8 (decompressed), unscaled.
#define LOAD_SHADER 27
#define LOAD_SCALED 0
#include "texture_load.glsli"
