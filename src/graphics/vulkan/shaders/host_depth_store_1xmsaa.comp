#version 450
#extension GL_GOOGLE_include_directive : require
// The host depth store of a 1-sample depth render target.
#define HOST_DEPTH_STORE_SAMPLES 1
#include "host_depth_store.glsli"
