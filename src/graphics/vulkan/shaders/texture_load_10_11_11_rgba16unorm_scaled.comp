#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of 10_11_11 to RGBA16 unorm, resolution-scaled.
#define LOAD_SHADER 16
#define LOAD_SCALED 1
#include "texture_load.glsli"
