#version 450
#extension GL_GOOGLE_include_directive : require
// The gamma ramp's piecewise-linear form, drawn into the colour attachment.
#define QOV_APPLY_GAMMA_PWL
#include "apply_gamma.glsli"
