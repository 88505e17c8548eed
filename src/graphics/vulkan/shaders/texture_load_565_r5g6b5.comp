#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of 5_6_5 to R5G6B5, unscaled.
#define LOAD_SHADER 6
#define LOAD_SCALED 0
#include "texture_load.glsli"
