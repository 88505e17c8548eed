#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of 10_11_11 to RGBA16 snorm, unscaled.
#define LOAD_SHADER 17
#define LOAD_SCALED 0
#include "texture_load.glsli"
