#pragma once

// The process entry of the program, behind the platform's `main`: settings from the command line
// and the environment, the application context, the one application object, its start-up, the
// message loop and the teardown in reverse order.

#include "qovkit/windowed_app.h"

namespace qov {

// The text of the box shown for an invalid command-line option.
std::string InvalidLaunchOptionText(std::string_view parser_message);

// Runs the whole process on the calling (main) thread, which becomes the UI thread; returns the
// process exit code: 0 after a normal run or a help request, 1 after an invalid option, a failed
// context initialisation, a failed start-up or a run the application reports as failed. `usage`
// is the application's usage text, which the help shows. A function run on the UI thread that
// throws ends the process with 1 after the reason is logged.
int RunApplication(int argc, const char* const* argv, const ui::WindowedApp::Creator& creator,
                   std::string_view usage = {});

}  // namespace qov
