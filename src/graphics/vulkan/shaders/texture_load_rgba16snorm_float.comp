#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of RGBA16 snorm to float16, unscaled.
#define LOAD_SHADER 23
#define LOAD_SCALED 0
#include "texture_load.glsli"
