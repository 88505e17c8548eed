#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of 1_5_5_5 to A1R5G5B5, resolution-scaled.
#define LOAD_SHADER 5
#define LOAD_SCALED 1
#include "texture_load.glsli"
