#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of 24-bit unorm depth to float32, resolution-scaled.
#define LOAD_SHADER 33
#define LOAD_SCALED 1
#include "texture_load.glsli"
