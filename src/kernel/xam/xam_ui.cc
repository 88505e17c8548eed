// The system library's user-interface exports: the console's message box and on-screen keyboard
// as dialogs in the window's overlay, answered headless with defaults when no player is there.

#include "core/cvar.h"

// Registered before the unit's exports: every request reads it when it starts, so a change while
// the game runs affects the next request only.
QOV_DEFINE_BOOL(headless, false, "Don't display any UI, using defaults for prompts as needed",
                "Kernel");
