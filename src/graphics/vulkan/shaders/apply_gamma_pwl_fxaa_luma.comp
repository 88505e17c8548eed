#version 450
#extension GL_GOOGLE_include_directive : require
// The gamma ramp's piecewise-linear form into an rgba16f image with the luma in alpha, for FXAA.
#define QOV_APPLY_GAMMA_COMPUTE
#define QOV_APPLY_GAMMA_PWL
#define QOV_APPLY_GAMMA_FXAA_LUMA
#include "apply_gamma.glsli"
