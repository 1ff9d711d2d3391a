// A TCP and a UDP listener on 127.0.0.1 for tests that check what a page can send out: every
// connection's first line and every datagram's size are recorded.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvanta::cdptest {

class Listener {
 public:
  Listener();  // listening once constructed
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // What arrived so far, in order: "tcp <first line>" or "udp <n> bytes". Any thread.
  std::vector<std::string> hits();
  // Whether a hit starting with `prefix` arrives within `limit`.
  bool saw(const std::string& prefix, std::chrono::milliseconds limit);

  int tcp_port = 0, udp_port = 0;

 private:
  void record(std::string hit);
  int tcp_ = -1, udp_ = -1;
  std::mutex mu_;  // guards hits_
  std::vector<std::string> hits_;
  std::jthread thread_;
};

}  // namespace corvanta::cdptest
