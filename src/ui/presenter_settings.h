#pragma once

// The presenter's settings (category "UI/Presenter"), defined in presenter_settings.cc.

#include "core/cvar.h"

// Lets the producer of guest frames paint them itself while nothing else is drawn.
QOV_DECLARE_BOOL(host_present_from_non_ui_thread);
// Keeps the guest's aspect with bars instead of stretching the picture.
QOV_DECLARE_BOOL(present_letterbox);
// Percentages of the picture that must stay visible when the overscan may be cut off.
QOV_DECLARE_INT32(present_safe_area_x);
QOV_DECLARE_INT32(present_safe_area_y);
QOV_DECLARE_STRING(present_effect);
// Read once, when the presenter is initialised.
QOV_DECLARE_BOOL(present_dither);
QOV_DECLARE_BOOL(present_allow_overscan_cutoff);
