/*
 * Turns plain text lines into info entries of a structured logger, and keeps one process-wide line
 * printer. That printer passes a line to its installed target, or dates it and writes it to
 * standard error when there is none. Redirecting swaps in a new bridge and returns a function that
 * swaps the earlier target back.
 */
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "internal/log/detail.hpp"

namespace kit::log {

namespace {

// The result is a view into s; all-blank text gives an empty one. For " a b\n" first is 1 and the
// last kept index 3, so the length is 3.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

class bridge final : public LineLogger {
 public:
  explicit bridge(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}
  void Print(std::string_view text, kit::Caller where) override { logger_->Info(trimSpace(text), {}, where); }

 private:
  std::shared_ptr<Logger> logger_;
};

// The process-wide facility: dated lines on standard error, or a bridge once redirected.
class processLog final : public LineLogger {
 public:
  void Print(std::string_view text, kit::Caller where) override {
    std::unique_lock lock(mu_);
    // The local copy keeps the target alive if Swap replaces it after the unlock. Printing without
    // the lock lets a target print here again without deadlocking.
    if (auto target = target_) {
      lock.unlock();
      target->Print(text, where);
      return;
    }
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char date[32];
    std::size_t n = std::strftime(date, sizeof date, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line(date, n);
    line += text;
    if (text.empty() || text.back() != '\n') line += '\n';
    std::string_view rest = line;
    // A write may take only part of the line; the lock is still held, so other threads' lines
    // cannot land in the gap.
    while (!rest.empty()) {
      ssize_t w = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return;  // standard error is gone; nowhere left to report that
      rest.remove_prefix(std::size_t(w));
    }
  }

  // Installs the target and returns the one it replaced.
  std::shared_ptr<LineLogger> Swap(std::shared_ptr<LineLogger> target) {
    std::lock_guard lock(mu_);
    target_.swap(target);
    return target;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<LineLogger> target_;
};

processLog& processWide() {
  static processLog log;
  return log;
}

}  // namespace

std::shared_ptr<LineLogger> NewStdLogger(std::shared_ptr<Logger> logger) {
  return std::make_shared<bridge>(std::move(logger));
}

LineLogger& StdLog() { return processWide(); }

std::function<void()> RedirectStdLog(std::shared_ptr<Logger> logger) {
  auto previous = processWide().Swap(NewStdLogger(std::move(logger)));
  // A null previous brings back the dated lines on standard error.
  return [previous] { processWide().Swap(previous); };
}

}  // namespace kit::log
