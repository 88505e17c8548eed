// Placeholder entry of the program until the application shell arrives: it proves the start-up
// processor check and the core library link.
#include "core/logging.h"

int main(int argc, char** argv) {
  QOV_LOG_INFO(qov::kLogCore, "tolvane: no runtime yet; {} argument(s)", argc - 1);
  qov::FlushLogs();
  return 0;
}
