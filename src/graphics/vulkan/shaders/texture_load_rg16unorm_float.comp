#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of RG16 unorm to float16, unscaled.
#define LOAD_SHADER 20
#define LOAD_SCALED 0
#include "texture_load.glsli"
