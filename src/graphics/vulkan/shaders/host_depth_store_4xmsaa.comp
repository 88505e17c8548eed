#version 450
#extension GL_GOOGLE_include_directive : require
// The host depth store of a 4-sample depth render target.
#define HOST_DEPTH_STORE_SAMPLES 4
#include "host_depth_store.glsli"
