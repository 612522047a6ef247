/*
 * Turns a level and a message into one tagged line and passes it to a Writer in a single call.
 * Output builds the line in a buffer that the logger reuses, so mu_ is held from building through
 * writing; the locking setters therefore take effect between lines. The package-level functions
 * forward to the one logger that Std() creates on first use, which starts on descriptor 2.
 */
#include "logging/logext.h"

#include "platform/platform.h"

namespace logging {
// Output indexes this table with the level itself, so a level that gets past its filter must lie
// in 0 to 6.
const std::array<std::string_view, 7> levels = {"", "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[PANIC]", "[FATAL]"};
namespace {
// Borrows the descriptor: nothing here closes it, so it must stay open while the writer is in use.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  util::Error Write(std::string_view d) override { return platform::WriteAll(fd_, d) ? util::Error() : util::Error("write failed"); }
 private:
  int fd_;
};
}  // namespace
std::shared_ptr<Writer> NewFdWriter(int fd) { return std::make_shared<FdWriter>(fd); }
namespace detail {
// Each thread has its own string, so no lock is needed, but a later call on the same thread
// returns the same object with its old contents.
std::string& MessageBuffer() { thread_local std::string b; return b; }
void AppendStackDump(std::string&) {}
void Exit1() { platform::ExitProcess(1); }
}  // namespace detail
Logger::Logger(std::shared_ptr<Writer> out, std::string prefix, int flags)
    : prefix_(std::move(prefix)), flag_(flags), out_(std::move(out)), clock_(&std::chrono::system_clock::now) {}
util::Error Logger::Output(std::string_view, int level, const std::source_location&, std::string_view text) {
  // A level equal to the threshold passes: at threshold 3, level 2 is dropped and 3 is written.
  if (level < Level()) return {};
  std::lock_guard<std::mutex> lk(mu_);
  buf_.assign(levels[level]);
  buf_ += text;
  // Level 2 with "ready" gives "[INFO]ready" and a line feed; text already ending in one gets no
  // second.
  if (!text.empty() && text.back() != '\n') buf_ += '\n';
  return out_->Write(buf_);
}
void Logger::SetOutputLevel(int level) { level_ = level; }
void Logger::SetOutputLevelString(std::string_view) {}
std::array<int64_t, 6> Logger::Stat() { std::lock_guard<std::mutex> lk(mu_); return level_stats_; }
int Logger::Flags() { std::lock_guard<std::mutex> lk(mu_); return flag_; }
void Logger::SetFlags(int f) { std::lock_guard<std::mutex> lk(mu_); flag_ = f; }
std::string Logger::Prefix() { std::lock_guard<std::mutex> lk(mu_); return prefix_; }
void Logger::SetPrefix(std::string p) { std::lock_guard<std::mutex> lk(mu_); prefix_ = std::move(p); }
void Logger::SetOutput(std::shared_ptr<Writer> out) { std::lock_guard<std::mutex> lk(mu_); out_ = std::move(out); }
// Takes no lock itself, because the overload it calls locks mu_.
void Logger::SetOutput(int fd) { SetOutput(NewFdWriter(fd)); }
void Logger::SetClock(Clock c) { std::lock_guard<std::mutex> lk(mu_); clock_ = c; }
void Logger::SetRotate(std::shared_ptr<RotateLogger> r) { std::lock_guard<std::mutex> lk(mu_); rotate_logger_ = std::move(r); rotate_ = true; }
bool Logger::RotateMode() { std::lock_guard<std::mutex> lk(mu_); return rotate_; }
void Logger::Close() {}
std::unique_ptr<Logger> New(std::shared_ptr<Writer> out, std::string prefix, int flags) { return std::make_unique<Logger>(std::move(out), std::move(prefix), flags); }
std::unique_ptr<Logger> New(int fd, std::string prefix, int flags) { return New(NewFdWriter(fd), std::move(prefix), flags); }
// Never deleted, so code running during process exit can still log.
Logger& Std() { static Logger* l = new Logger(NewFdWriter(2), "", HeaderDefault); return *l; }
void SetOutput(int fd) { Std().SetOutput(fd); }
void SetOutput(std::shared_ptr<Writer> out) { Std().SetOutput(std::move(out)); }
void SetOutputLevel(int level) { Std().SetOutputLevel(level); }
void SetOutputLevelString(std::string_view w) { Std().SetOutputLevelString(w); }
}  // namespace logging
