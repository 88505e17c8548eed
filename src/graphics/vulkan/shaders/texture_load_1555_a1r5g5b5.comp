#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of 1_5_5_5 to A1R5G5B5, unscaled.
#define LOAD_SHADER 5
#define LOAD_SCALED 0
#include "texture_load.glsli"
