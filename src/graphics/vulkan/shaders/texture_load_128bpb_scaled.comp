#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of 128-bit blocks, resolution-scaled.
#define LOAD_SHADER 4
#define LOAD_SCALED 1
#include "texture_load.glsli"
