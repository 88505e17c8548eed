// The program's entry point: the whole process runs in RunApplication on this thread.

#include "qovkit/app_entry.h"
#include "qovkit/qov_app.h"

int main(int argc, char** argv) {
  return qov::RunApplication(argc, argv, qov::GetAppCreator(), qov::GetAppUsage());
}
