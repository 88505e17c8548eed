#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of 64-bit blocks, unscaled.
#define LOAD_SHADER 3
#define LOAD_SCALED 0
#include "texture_load.glsli"
