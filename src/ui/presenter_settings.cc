// The presenter's settings. They register from static initialisers, so this unit is an object of
// every program that links the UI library, whether or not it makes a presenter.

#include "ui/presenter_settings.h"

QOV_DEFINE_BOOL(host_present_from_non_ui_thread, true, "Allow presentation from non-UI thread",
                "UI/Presenter");
QOV_DEFINE_BOOL(present_letterbox, true, "Enable letterboxing for non-native aspect ratios",
                "UI/Presenter");
QOV_DEFINE_INT32(present_safe_area_x, 90, "Horizontal safe area percentage (0-100)",
                 "UI/Presenter");
QOV_CVAR_RANGE(present_safe_area_x, 0, 100);
QOV_DEFINE_INT32(present_safe_area_y, 90, "Vertical safe area percentage (0-100)", "UI/Presenter");
QOV_CVAR_RANGE(present_safe_area_y, 0, 100);
QOV_DEFINE_STRING(present_effect, "bilinear", "Guest output effect: bilinear", "UI/Presenter");
QOV_CVAR_ALLOWED(present_effect, "bilinear");
QOV_CVAR_LIFECYCLE(present_effect, qov::cvar::FlagLifecycle::kRequiresRestart);
QOV_DEFINE_BOOL(present_dither, false, "Enable output dithering in the final present pass",
                "UI/Presenter");
QOV_CVAR_LIFECYCLE(present_dither, qov::cvar::FlagLifecycle::kRequiresRestart);
QOV_DEFINE_BOOL(present_allow_overscan_cutoff, false,
                "Allow overscan cutoff based on safe area settings", "UI/Presenter");
QOV_CVAR_LIFECYCLE(present_allow_overscan_cutoff, qov::cvar::FlagLifecycle::kRequiresRestart);
