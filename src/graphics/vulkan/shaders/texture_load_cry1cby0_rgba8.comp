#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of Cr_Y1_Cb_Y0 to RGBA8, unscaled.
#define LOAD_SHADER 11
#define LOAD_SCALED 0
#include "texture_load.glsli"
