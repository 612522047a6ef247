/*
 * Keeps running totals of files and bytes and redraws them on one terminal row. Callers update
 * atomic counters, while a background thread wakes on a timer, turns the counters into text and
 * writes it. End stops that thread before drawing the last line, and the destructor calls it too.
 */
#include "stream/progress_line.h"

#include "platform/platform.h"
#include "util/format.h"

namespace transfer {

namespace {

std::string Size(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  // Stops at TiB, so larger values stay in that unit; 1536 gives "1.5 KiB".
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  return u == 0 ? util::Sprintf("%d %s", static_cast<int64_t>(bytes), units[u])
                : util::Sprintf("%.1f %s", bytes, units[u]);
}

std::string Duration(int64_t s) {
  // Seconds are dropped from an hour up: 3725 gives "1h02m".
  if (s >= 3600) return util::Sprintf("%dh%02dm", s / 3600, (s / 60) % 60);
  if (s >= 60) return util::Sprintf("%dm%02ds", s / 60, s % 60);
  return util::Sprintf("%ds", s);
}

}  // namespace

ProgressLine::ProgressLine(std::string verb)
    : verb_(std::move(verb)), enabled_(platform::StderrIsTerminal()), started_(std::chrono::steady_clock::now()) {
  if (!enabled_) return;
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lk(mu_);
    // A timeout with stop_ unset returns false and draws. The lock is released while drawing, so
    // End need not wait for a terminal write to set stop_.
    while (!cv_.wait_for(lk, std::chrono::milliseconds(500), [this] { return stop_; })) {
      lk.unlock();
      Draw();
      lk.lock();
    }
  });
}

ProgressLine::~ProgressLine() { End(); }

void ProgressLine::AddTotal(int64_t files, int64_t bytes) {
  total_.fetch_add(files);
  bytes_total_.fetch_add(bytes);
}

void ProgressLine::TotalKnown() { total_known_.store(true); }

void ProgressLine::FileDone(int64_t bytes) {
  done_.fetch_add(1);
  bytes_done_.fetch_add(bytes);
}

void ProgressLine::End() {
  if (!enabled_) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Makes a second call, such as the destructor's after End, do nothing.
    if (stop_) return;
    stop_ = true;
  }
  cv_.notify_all();
  // Joining first keeps the thread from drawing over the final line.
  if (thread_.joinable()) thread_.join();
  // The final figures stay on the terminal.
  Draw();
  platform::WriteAll(platform::StderrFd(), "\n");
}

std::string ProgressLine::Format(const std::string& verb, int64_t done, int64_t total, bool total_known,
                                 int64_t bytes_done, int64_t bytes_total, double seconds) {
  std::string out = util::Sprintf("%d/%d%s files %s, %s", done, total, total_known ? "" : "+", verb,
                                  Size(static_cast<double>(bytes_done)));
  if (total_known) out += " of " + Size(static_cast<double>(bytes_total));
  const double rate = seconds > 0 ? static_cast<double>(bytes_done) / seconds : 0;
  out += ", " + Size(rate) + "/s";
  // A zero rate would divide by zero, and more bytes done than announced would give a negative
  // time. With 100 of 300 bytes done in 10 seconds, 200 / 10 gives "20s left".
  if (total_known && rate > 0 && bytes_total >= bytes_done) {
    out += ", " + Duration(static_cast<int64_t>(static_cast<double>(bytes_total - bytes_done) / rate)) + " left";
  }
  return out;
}

// The counters are loaded one by one, so a line may mix figures from slightly different moments.
void ProgressLine::Draw() {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  std::string line =
      Format(verb_, done_.load(), total_.load(), total_known_.load(), bytes_done_.load(), bytes_total_.load(), seconds);
  const int width = platform::ConsoleWidth();
  // Stays one column short of the width, since a wrapped line could not be rewritten by a carriage
  // return.
  if (width > 1 && line.size() >= static_cast<size_t>(width)) line.resize(static_cast<size_t>(width - 1));
  // One write: back to the start of the row, the line, the rest of the row
  // cleared.
  platform::WriteAll(platform::StderrFd(), "\r" + line + "\x1b[K");
}

}  // namespace transfer
