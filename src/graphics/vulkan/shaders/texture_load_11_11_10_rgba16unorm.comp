#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of 11_11_10 to RGBA16 unorm, unscaled.
#define LOAD_SHADER 14
#define LOAD_SCALED 0
#include "texture_load.glsli"
