#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of 6_5_5 to R5G6B5, unscaled.
#define LOAD_SHADER 7
#define LOAD_SCALED 0
#include "texture_load.glsli"
