#version 450
#extension GL_GOOGLE_include_directive : require
// The gamma ramp's 256-entry table into an rgb10_a2 storage image.
#define QOV_APPLY_GAMMA_COMPUTE
#include "apply_gamma.glsli"
