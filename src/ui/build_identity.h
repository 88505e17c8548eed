#pragma once

// What the program was built as: "<name> <version>, <platform>, <build type>, <date> <time>",
// fixed when the build is configured.

namespace qov::ui {

const char* BuildIdentity();

}  // namespace qov::ui
