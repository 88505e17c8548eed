#pragma once

// Window tests of parallel test processes share one X server: keyboard focus and the pointer are
// global there, so each suite holds this lock (a file lock named after the display) while its
// window exists.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qov::ui::test {

class DisplayLock {
 public:
  DisplayLock() {
    const char* display = std::getenv("DISPLAY");
    std::string name = display ? display : "";
    for (char& c : name) {
      if (c == ':' || c == '/' || c == '.') {
        c = '_';
      }
    }
    fd_ = open(("/tmp/qov-display" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      flock(fd_, LOCK_EX);
    }
  }
  ~DisplayLock() {
    if (fd_ >= 0) {
      flock(fd_, LOCK_UN);
      close(fd_);
    }
  }
  DisplayLock(const DisplayLock&) = delete;
  DisplayLock& operator=(const DisplayLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace qov::ui::test
