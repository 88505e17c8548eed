#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of RGBA16 unorm to float16, resolution-scaled.
#define LOAD_SHADER 22
#define LOAD_SCALED 1
#include "texture_load.glsli"
