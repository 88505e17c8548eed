#version 450
#extension GL_GOOGLE_include_directive : require
// The host depth store of a 2-sample depth render target.
#define HOST_DEPTH_STORE_SAMPLES 2
#include "host_depth_store.glsli"
