#include "common/sox_stat.h"

#include <cstdio>
#include <regex>
#include <string>

namespace qov::test {

double SoxStatValue(const std::filesystem::path& path, int channels, std::string_view label) {
  const std::string command = "sox -t raw -e floating-point -b 32 -L -r 48000 -c " +
                              std::to_string(channels) + " '" + path.string() + "' -n stat 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr)
      output += buffer;
    pclose(pipe);
  }
  std::smatch match;
  const std::regex line(std::regex_replace(std::string(label), std::regex(" +"), R"(\s+)") +
                        R"(:\s+(-?[0-9.]+))");
  if (!std::regex_search(output, match, line))
    return -1.0;
  return std::stod(match[1]);
}

}  // namespace qov::test
