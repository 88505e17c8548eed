#version 450
#extension GL_GOOGLE_include_directive : require
// The texture load of Y1_Cr_Y0_Cb to RGBA8, unscaled.
#define LOAD_SHADER 13
#define LOAD_SCALED 0
#include "texture_load.glsli"
