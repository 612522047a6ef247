// The leveled logger: header building and the one-write-per-line output.
#include "logging/logger.h"

#include <chrono>

#include "platform/platform.h"

namespace logging {

const std::array<std::string_view, 5> kLevels = {"", "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]"};

namespace {

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  util::Error Write(std::string_view data) override {
    if (platform::WriteAll(fd_, data)) return {};
    return util::Error("log write to descriptor " + std::to_string(fd_) + " failed");
  }

 private:
  const int fd_;
};

class TeeWriter : public Writer {
 public:
  TeeWriter(std::shared_ptr<Writer> first, std::shared_ptr<Writer> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  util::Error Write(std::string_view data) override {
    util::Error err = first_->Write(data);
    util::Error second_err = second_->Write(data);
    return err ? err : second_err;
  }

 private:
  const std::shared_ptr<Writer> first_;
  const std::shared_ptr<Writer> second_;
};

// Appends n in decimal with leading zeros up to `width` digits; a longer
// number is written whole.
void AppendNum(std::string& buf, int64_t n, int width) {
  char tmp[24];
  int k = 0;
  const bool neg = n < 0;
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  do {
    tmp[k++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (neg) buf += '-';
  for (int pad = width - k; pad > 0; --pad) buf += '0';
  while (k > 0) buf += tmp[--k];
}

std::chrono::system_clock::time_point SystemNow() { return std::chrono::system_clock::now(); }

}  // namespace

std::shared_ptr<Writer> NewFdWriter(int fd) { return std::make_shared<FdWriter>(fd); }

std::shared_ptr<Writer> NewTeeWriter(std::shared_ptr<Writer> first, std::shared_ptr<Writer> second) {
  return std::make_shared<TeeWriter>(std::move(first), std::move(second));
}

Logger::Logger(std::shared_ptr<Writer> out, int flags) : flag_(flags), out_(std::move(out)), clock_(&SystemNow) {}

util::Error Logger::Output(std::string_view req_id, int level, const std::source_location& where,
                           std::string_view text) {
  if (level < Level()) return {};
  // The time is read before the lock: lines of different threads may carry
  // time stamps slightly out of order, but no thread waits for the clock.
  const auto now = clock_.load(std::memory_order_relaxed)();

  std::lock_guard<std::mutex> lk(mu_);
  // The call site comes with the call (source_location), so there is no
  // lookup to make outside the lock.
  std::string_view file;
  int64_t line = 0;
  if (flag_ & (kHeaderLongFile | kHeaderShortFile | kHeaderModule)) {
    const char* name = where.file_name();
    if (name != nullptr && *name != '\0') {
      file = name;
      line = where.line();
    } else {
      file = "???";
    }
  }

  buf_.clear();
  if (flag_ & (kHeaderDate | kHeaderTime | kHeaderMicroseconds)) {
    using namespace std::chrono;
    const auto since = now.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    auto micros = duration_cast<microseconds>(since - secs).count();
    if (micros < 0) {  // before 1970: floor, not truncate
      secs -= seconds(1);
      micros += 1000000;
    }
    const std::tm tm = platform::LocalTime(static_cast<std::time_t>(secs.count()));
    if (flag_ & kHeaderDate) {
      AppendNum(buf_, tm.tm_year + 1900, 4);
      buf_ += '/';
      AppendNum(buf_, tm.tm_mon + 1, 2);
      buf_ += '/';
      AppendNum(buf_, tm.tm_mday, 2);
      buf_ += ' ';
    }
    if (flag_ & (kHeaderTime | kHeaderMicroseconds)) {
      AppendNum(buf_, tm.tm_hour, 2);
      buf_ += ':';
      AppendNum(buf_, tm.tm_min, 2);
      buf_ += ':';
      AppendNum(buf_, tm.tm_sec, 2);
      if (flag_ & kHeaderMicroseconds) {
        buf_ += '.';
        AppendNum(buf_, micros, 6);
      }
      buf_ += ' ';
    }
  }
  if (!req_id.empty()) {
    buf_ += '[';
    buf_ += req_id;
    buf_ += ']';
  }
  if ((flag_ & kHeaderLevel) && level >= 0 && level < static_cast<int>(kLevels.size())) {
    buf_ += kLevels[static_cast<size_t>(level)];
  }
  if (Level() <= 1) {
    if (flag_ & kHeaderShortFile) {
      // Compilers on Windows may name sources with backslashes.
      const size_t slash = file.find_last_of("/\\");
      if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    }
    buf_ += file;
    buf_ += ':';
    AppendNum(buf_, line, 0);
    buf_ += ": ";
  }
  buf_ += text;
  if (!text.empty() && text.back() != '\n') buf_ += '\n';
  return out_->Write(buf_);
}

int Logger::Flags() {
  std::lock_guard<std::mutex> lk(mu_);
  return flag_;
}

void Logger::SetFlags(int flags) {
  std::lock_guard<std::mutex> lk(mu_);
  flag_ = flags;
}

void Logger::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard<std::mutex> lk(mu_);
  out_ = std::move(out);
}

void Logger::SetOutput(int fd) { SetOutput(NewFdWriter(fd)); }

void Logger::SetClock(Clock clock) { clock_.store(clock ? clock : &SystemNow); }

Logger& Std() {
  // Never destroyed: worker threads may still log while the process ends.
  static Logger* std_logger = new Logger(NewFdWriter(platform::StderrFd()), kHeaderDefault);
  return *std_logger;
}

namespace {

class StdLogReporter final : public util::Reporter {
 public:
  bool Wants(util::Severity severity) const override { return static_cast<int>(severity) >= Std().Level(); }
  void Line(util::Severity severity, const std::source_location& where, std::string_view text) override {
    // A write failure is dropped: reporting never stops the program.
    (void)Std().Output("", static_cast<int>(severity), where, text);
  }
};

}  // namespace

util::Reporter& StdReporter() {
  static StdLogReporter reporter;
  return reporter;
}

void SetOutput(int fd) { Std().SetOutput(fd); }
void SetOutput(std::shared_ptr<Writer> out) { Std().SetOutput(std::move(out)); }
void SetOutputLevel(int level) { Std().SetOutputLevel(level); }

}  // namespace logging
