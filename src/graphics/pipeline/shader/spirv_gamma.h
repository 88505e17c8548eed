#pragma once

// The guest's piecewise-linear gamma curve (four straight pieces, 8-bit gamma codes to 10-bit
// linear codes) and its inverse in generated code, for any builder: translated shaders and the
// render target cache's own shaders emit the same arithmetic. The curves work on a float scalar or
// a vector of 2-4 components, per component, at the builder's build point (which must be in an
// open block); inputs are clamped to [0, 1] first (NaN to 0) unless the caller says they are
// within it. `ext_inst_glsl_std_450` is the builder's import of GLSL.std.450. The pieces are
// chosen with selects, without branches.

#include "graphics/pipeline/shader/spirv_builder.h"

namespace qov::graphics {

spv::Id SpirvPwlGammaToLinear(SpirvBuilder& builder, spv::Id ext_inst_glsl_std_450, spv::Id gamma,
                              bool gamma_pre_saturated);
spv::Id SpirvLinearToPwlGamma(SpirvBuilder& builder, spv::Id ext_inst_glsl_std_450, spv::Id linear,
                              bool linear_pre_saturated);

}  // namespace qov::graphics
