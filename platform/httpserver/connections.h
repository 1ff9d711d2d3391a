// The connections a server holds (inside the server; not part of the public interface):
// what each is doing, its deadline, and the bounds on their number. A stranger can hold a
// connection only while it waits for a request within its deadline, and a connection that
// waits is the first to go when the bound is reached.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace corvanta::httpserver::detail {

using Clock = std::chrono::steady_clock;

enum class Phase : int {
  Waiting,    // kept alive, waiting for the next request (idle deadline)
  Header,     // reading a request head (header deadline)
  Body,       // reading a request body (deadline per piece received)
  Busy,       // the handler runs, or a streamed response waits for its next piece (no deadline)
  Writing,    // sending a response (deadline per piece sent)
  WebSocket,  // an upgraded session (no deadline, never evicted)
};

// One accepted connection. Its own thread owns the descriptor and closes it, unless it hands
// the descriptor over to a websocket session, which then owns and closes it (its network
// library closes a socket at the end of a close handshake). Other threads only cut it:
// shutdown(2) while the connection owns the descriptor, the new owner's cut after the hand
// over; never a descriptor number that may have been reused. Every method returns at once;
// the phase and deadline are atomics that any thread may read.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  int fd() const { return fd_; }

  // Enters a phase; `limit` > 0 sets the deadline that far from now, 0 clears it.
  void enter(Phase p, Clock::duration limit);
  Phase phase() const { return Phase(phase_.load()); }
  // Waiting or reading a request head: the connection holds a slot without work.
  bool waiting() const;
  Clock::time_point since() const { return Clock::time_point(Clock::duration(since_.load())); }
  bool expired(Clock::time_point now) const;

  void cut();
  // Called by the connection's thread only, once, as it ends: closes the descriptor unless
  // it was handed over.
  void close_fd();
  // Called by the connection's thread: the descriptor now belongs to another owner, which
  // closes it; a cut from now on calls `cut` (which must return at once and may be called
  // from any thread, also after that owner has gone).
  void hand_over(std::function<void()> cut);

 private:
  const int fd_;
  std::mutex mu_;  // guards owned_ and cut_: a number is never cut after close(2) let it be reused
  bool owned_ = true;
  std::function<void()> cut_;  // the new owner's cut once handed over
  std::atomic<int> phase_{int(Phase::Busy)};
  std::atomic<Clock::rep> deadline_{0};  // 0 = none
  std::atomic<Clock::rep> since_{0};     // when it began to wait for a request

  friend class Connections;
  // Under the owning Connections' lock: counted against the HTTP bound (false once evicted
  // or upgraded) or the websocket bound.
  bool in_http_ = false;
  bool in_ws_ = false;
};

// Shared by the accept loop (admit, cut_expired, shrink), the connection threads (forget,
// to_websocket) and stop (cut_all, wait_empty). Every method may be called from any thread
// and returns at once, except wait_empty, which blocks until the last connection thread has
// called forget. Lock order: this lock before a Conn's.
class Connections {
 public:
  Connections(int max_http, int max_ws) : max_http_(max_http), max_ws_(max_ws) {}

  enum class Admit { Accepted, AcceptedAfterEviction, Refused };
  // Takes a new connection when the HTTP bound allows, else after cutting the connection
  // that has waited longest for a request; Refused (nullptr) when every slot is working.
  std::shared_ptr<Conn> admit(int fd, Clock::duration header_limit, Admit* how);
  // The connection's thread has ended (or never started).
  void forget(const std::shared_ptr<Conn>& c);
  // Moves a connection from the HTTP bound to the websocket bound; false when that is full.
  bool to_websocket(Conn& c);

  // Cuts connections past their deadline; the number cut.
  int cut_expired(Clock::time_point now);
  // The process ran out of descriptors below the bound: the bound comes down to three
  // quarters of the connections held now (the rest of the descriptors stay free for the
  // cut connections to close and for the program), and the longest-waiting connections
  // beyond it are cut at once. The full bound returns after a minute.
  void shrink();
  void cut_all();
  // Blocks until every connection's thread has ended.
  void wait_empty();

  int http_count() const;
  int websocket_count() const;
  int max_http() const;

 private:
  bool evict_locked();
  int bound_locked();
  const int max_http_;
  int lowered_ = 0;  // the bound while lowered, else 0
  Clock::time_point lowered_at_{};
  const int max_ws_;
  mutable std::mutex mu_;  // guards conns_, http_, ws_, lowered_, lowered_at_ and every Conn's in_http_/in_ws_
  std::condition_variable empty_;
  std::list<std::shared_ptr<Conn>> conns_;
  int http_ = 0;
  int ws_ = 0;
};

}  // namespace corvanta::httpserver::detail
