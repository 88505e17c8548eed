#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of 11_11_10 to RGBA16 snorm, resolution-scaled.
#define LOAD_SHADER 15
#define LOAD_SCALED 1
#include "texture_load.glsli"
