/*
 * Provides one shared reporter that wants no severity, so calls through it never build their text.
 */
#include "util/report.h"

namespace util {

namespace {

class SilentReporter final : public Reporter {
 public:
  bool Wants(Severity) const override { return false; }
  void Line(Severity, const std::source_location&, std::string_view) override {}
};

}  // namespace

Reporter& Silent() {
  static SilentReporter silent;
  return silent;
}

}  // namespace util
