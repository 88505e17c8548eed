#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of 4_4_4_4 to B4G4R4A4, unscaled.
#define LOAD_SHADER 9
#define LOAD_SCALED 0
#include "texture_load.glsli"
