#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of R16 unorm to float16, resolution-scaled.
#define LOAD_SHADER 18
#define LOAD_SCALED 1
#include "texture_load.glsli"
