#version 450
#extension GL_GOOGLE_include_directive : require
// The gamma ramp's piecewise-linear form into an rgb10_a2 storage image.
#define QOV_APPLY_GAMMA_COMPUTE
#define QOV_APPLY_GAMMA_PWL
#include "apply_gamma.glsli"
