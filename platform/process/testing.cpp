/*
 * Runs a child with its standard output captured and hands that output out piece by piece.
 * next_line and rest each fetch all output so far and share one offset, taken_, so no text is
 * returned twice. After a failed start child_ stays empty, and reading or waiting gives nullopt,
 * an empty string or -1.
 */
#include "platform/process/testing.h"

#include <algorithm>

namespace corvanta::proctest {

Program::Program(process::Options opts) {
  opts.stdout_mode = process::Output::Capture;
  auto c = process::Child::start(std::move(opts));
  if (c)
    child_ = std::move(*c);
  else
    start_error_ = c.error().what();
}

std::optional<std::string> Program::next_line(std::chrono::milliseconds limit) {
  if (!child_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Once the program has ended its output is complete: look one last time.
    bool ended = child_->wait_for(std::chrono::milliseconds(0)).has_value();
    std::string out = child_->stdout_text();
    if (size_t nl = out.find('\n', taken_); nl != std::string::npos) {
      std::string line = out.substr(taken_, nl - taken_);
      taken_ = nl + 1;
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // taken_ has not moved here, so a last line without a newline is left for rest.
    if (ended || left.count() <= 0) return std::nullopt;
    child_->wait_for(std::min(left, std::chrono::milliseconds(10)));
  }
}

std::string Program::rest() {
  if (!child_) return {};
  child_->wait();
  std::string out = child_->stdout_text().substr(taken_);
  taken_ += out.size();
  return out;
}

int Program::stop(int sig) {
  if (!child_) return -1;
  ::kill(child_->pid(), sig);
  return wait();
}

int Program::wait() {
  if (!child_) return -1;
  auto r = child_->wait();
  if (r) return r->code;
  const process::Exit* e = r.error().as<process::Exit>();
  if (!e) return -1;
  // A child ended by SIGTERM (15) gives 143.
  return e->signal ? 128 + e->signal : e->code;
}

}  // namespace corvanta::proctest
