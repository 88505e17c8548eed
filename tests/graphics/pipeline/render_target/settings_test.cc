// The render target cache's and the draw utilities' settings: registered as live "GPU" booleans
// with their defaults and descriptions, parsing "1", "true" and "yes" as true and anything else
// as false, and reading back as "true" or "false".

#include <gtest/gtest.h>

#include <string>

#include "core/cvar.h"
#include "graphics/pipeline/render_target/cache.h"
#include "graphics/util/draw.h"

namespace qov::graphics {
namespace {

// Each flag is reached two ways, by name through the cvar registry and directly through its
// variable, so a name registered against the wrong variable fails here.
TEST(RenderTargetSettingsTest, RegisteredAsLiveGpuBooleans) {
  struct Case {
    const char* name;
    // Points at the live global, so writes through it change the setting for the whole process
    // until the saved value is put back.
    bool* value;
    const char* default_text;
    const char* description;
  };
  const Case cases[] = {
      {"mrt_edram_used_range_clamp_to_min", &cvars::mrt_edram_used_range_clamp_to_min, "true",
       "Clamp MRT EDRAM used range to minimum"},
      {"execute_unclipped_draw_vs_on_cpu_for_psi_render_backend",
       &cvars::execute_unclipped_draw_vs_on_cpu_for_psi_render_backend, "true",
       "Execute unclipped draw VS on CPU for PSI render backend"},
      {"snorm16_render_target_full_range", &cvars::snorm16_render_target_full_range, "true",
       "Use full range for SNORM16 render targets"},
      {"direct_host_resolve", &cvars::direct_host_resolve, "true",
       "Resolve from host render targets directly to shared memory when possible"},
      {"debug_rt_cache_ownership", &cvars::debug_rt_cache_ownership, "false",
       "Log render-target cache ownership and EDRAM transfers"},
      {"half_pixel_offset", &cvars::half_pixel_offset, "true", "Enable half pixel offset"},
      {"resolve_resolution_scale_fill_half_pixel_offset",
       &cvars::resolve_resolution_scale_fill_half_pixel_offset, "true",
       "Fill half pixel offset during resolution scale resolve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cvar::FlagInfo* flag = cvar::FindFlag(c.name);
    // A fatal check, because the lines below dereference the pointer; a missing flag ends the
    // whole test, including the cases after it.
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->type, cvar::FlagType::kBool);
    EXPECT_EQ(flag->category, "GPU");
    EXPECT_EQ(flag->description, c.description);
    EXPECT_EQ(flag->lifecycle, cvar::FlagLifecycle::kLive);
    // Compares the registered default text, not the variable's current value.
    EXPECT_EQ(flag->default_value, c.default_text);
    // The checks from here to the restore are non-fatal, so a mismatch still reaches it and later
    // tests see the setting unchanged.
    const bool saved = *c.value;
    for (const char* text : {"1", "true", "yes"}) {
      *c.value = false;
      // The variable was just set to the opposite value, so a call that changed nothing would fail
      // the next check.
      cvar::SetFlagByName(c.name, text);
      EXPECT_TRUE(*c.value) << text;
      EXPECT_EQ(cvar::GetFlagByName(c.name), "true");
    }
    // "TRUE" is here because matching is case-sensitive: only the lower-case spelling turns a flag
    // on.
    for (const char* text : {"0", "TRUE", "on", ""}) {
      *c.value = true;
      cvar::SetFlagByName(c.name, text);
      EXPECT_FALSE(*c.value) << text;
      // Reading back gives the normalised value, not the text that was set: "on" comes back as
      // "false".
      EXPECT_EQ(cvar::GetFlagByName(c.name), "false");
    }
    *c.value = saved;
  }
}

}  // namespace
}  // namespace qov::graphics
