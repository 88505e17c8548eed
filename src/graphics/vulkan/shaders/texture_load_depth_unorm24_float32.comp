#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of 24-bit unorm depth to float32, unscaled.
#define LOAD_SHADER 33
#define LOAD_SCALED 0
#include "texture_load.glsli"
