#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of 4_4_4_4 to B4G4R4A4, resolution-scaled.
#define LOAD_SHADER 9
#define LOAD_SCALED 1
#include "texture_load.glsli"
