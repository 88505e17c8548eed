#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of R16 snorm to float16, resolution-scaled.
#define LOAD_SHADER 19
#define LOAD_SCALED 1
#include "texture_load.glsli"
