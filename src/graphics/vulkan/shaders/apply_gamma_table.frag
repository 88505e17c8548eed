#version 450
#extension GL_GOOGLE_include_directive : require
// The gamma ramp's 256-entry table, drawn into the colour attachment.
#include "apply_gamma.glsli"
