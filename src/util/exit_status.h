// The process's exit statuses: every way the process ends says one of these.
#pragma once

namespace util {

enum class ExitStatus : int {
  kOk = 0,      // the command did what was asked (or help was asked for)
  kFailed = 1,  // the command failed, or the configuration, the command line or a fatal error stopped it
  kUsage = 2,   // the global options cannot be parsed
  // An interrupt ended the run. The system keeps the low 8 bits where it
  // keeps only those (POSIX: 255); Windows shows -1.
  kInterrupted = -1,
};

}  // namespace util
