#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of RG16 unorm to float16, resolution-scaled.
#define LOAD_SHADER 20
#define LOAD_SCALED 1
#include "texture_load.glsli"
