// The last step of the console programs' entries (velmora-plan,
// velmora-pack): a reason for doing nothing to standard error, the report
// to standard output, whole or not at all counted as written.
#ifndef VELMORA_RUN_OUTPUT_H
#define VELMORA_RUN_OUTPUT_H

#include <cstdio>
#include <string>

// Writes error to standard error and out to standard output. Returns
// status, or unwritten when the report did not reach standard output whole.
inline int WriteProgramOutput(const std::string& out, const std::string& error,
                              int status, int unwritten) {
  std::fputs(error.c_str(), stderr);
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() ||
      std::fflush(stdout) != 0) {
    return unwritten;
  }
  return status;
}

#endif  // VELMORA_RUN_OUTPUT_H
