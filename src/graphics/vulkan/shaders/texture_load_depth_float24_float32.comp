#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of 20e4 depth to float32, unscaled.
#define LOAD_SHADER 34
#define LOAD_SCALED 0
#include "texture_load.glsli"
