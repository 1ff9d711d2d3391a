/*
 * Tracks connections from admission to the end of their threads, and makes room by cutting those
 * that wait for a request. Cutting only wakes the owner of a socket; the entry stays in the list
 * until forget() removes it, which is what wait_empty() waits for. The in_http_ and in_ws_ flags
 * say which counter a connection still occupies, so each slot is given back once.
 */
#include "platform/httpserver/connections.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace corvanta::httpserver::detail {

void Conn::enter(Phase p, Clock::duration limit) {
  auto now = Clock::now();
  // Moving from Waiting to Header keeps the earlier start time, so sending a first byte does not
  // make a connection look younger to evict_locked(). This must run before phase_ changes.
  if ((p == Phase::Waiting || p == Phase::Header) && !waiting()) since_ = now.time_since_epoch().count();
  deadline_ = limit.count() > 0 ? (now + limit).time_since_epoch().count() : 0;
  phase_ = int(p);
}

bool Conn::waiting() const {
  Phase p = phase();
  return p == Phase::Waiting || p == Phase::Header;
}

bool Conn::expired(Clock::time_point now) const {
  Clock::rep d = deadline_.load();
  return d != 0 && now.time_since_epoch().count() > d;
}

void Conn::cut() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    if (owned_) {
      ::shutdown(fd_, SHUT_RDWR);
      return;
    }
    // Copied under the lock but called after its release, so the callback may use this Conn
    // without deadlock. It must not call into Connections, whose lock is held during evictions and
    // cut_all().
    fn = cut_;
  }
  if (fn) fn();
}

void Conn::close_fd() {
  std::lock_guard lk(mu_);
  if (!owned_) return;
  owned_ = false;
  ::close(fd_);
}

void Conn::hand_over(std::function<void()> cut) {
  std::lock_guard lk(mu_);
  owned_ = false;
  cut_ = std::move(cut);
}

std::shared_ptr<Conn> Connections::admit(int fd, Clock::duration header_limit, Admit* how) {
  std::lock_guard lk(mu_);
  *how = Admit::Accepted;
  if (http_ >= bound_locked()) {
    if (!evict_locked()) {
      *how = Admit::Refused;
      return nullptr;
    }
    *how = Admit::AcceptedAfterEviction;
  }
  auto c = std::make_shared<Conn>(fd);
  // A new Conn starts as Busy, so this call also sets its waiting start time.
  c->enter(Phase::Header, header_limit);
  c->in_http_ = true;
  ++http_;
  conns_.push_back(c);
  return c;
}

bool Connections::evict_locked() {
  std::shared_ptr<Conn> oldest;
  for (auto& c : conns_)
    if (c->in_http_ && c->waiting() && (!oldest || c->since() < oldest->since())) oldest = c;
  if (!oldest) return false;
  // Out of the count at once: its thread closes the descriptor as soon as the cut wakes it.
  oldest->in_http_ = false;
  --http_;
  oldest->cut();
  return true;
}

void Connections::forget(const std::shared_ptr<Conn>& c) {
  std::lock_guard lk(mu_);
  // An evicted connection has already left the count and has its flag cleared, so it is not
  // subtracted twice.
  if (c->in_http_) --http_;
  if (c->in_ws_) --ws_;
  c->in_http_ = c->in_ws_ = false;
  conns_.remove(c);
  if (conns_.empty()) empty_.notify_all();
}

bool Connections::to_websocket(Conn& c) {
  std::lock_guard lk(mu_);
  if (ws_ >= max_ws_) return false;
  if (c.in_http_) --http_;
  c.in_http_ = false;
  c.in_ws_ = true;
  ++ws_;
  c.enter(Phase::WebSocket, {});
  return true;
}

int Connections::cut_expired(Clock::time_point now) {
  std::lock_guard lk(mu_);
  int n = 0;
  for (auto& c : conns_) {
    if (!c->expired(now)) continue;
    c->cut();
    ++n;
  }
  return n;
}

int Connections::bound_locked() {
  // The lowered bound has no timer; it lapses when the next admission checks it after more than a
  // minute.
  if (lowered_ > 0 && Clock::now() - lowered_at_ > std::chrono::minutes(1)) lowered_ = 0;
  return lowered_ > 0 ? lowered_ : max_http_;
}

int Connections::max_http() const {
  std::lock_guard lk(mu_);
  return lowered_ > 0 ? lowered_ : max_http_;
}

void Connections::shrink() {
  std::lock_guard lk(mu_);
  // With 100 connections held the bound becomes 75, with 10 it becomes 7, and it never falls below
  // 4. The loop also stops when no waiting connection is left, so working ones may keep the count
  // above the bound.
  lowered_ = std::max(4, http_ * 3 / 4);
  lowered_at_ = Clock::now();
  while (http_ > lowered_ && evict_locked()) {
  }
}

void Connections::cut_all() {
  std::lock_guard lk(mu_);
  for (auto& c : conns_) c->cut();
}

void Connections::wait_empty() {
  std::unique_lock lk(mu_);
  empty_.wait(lk, [&] { return conns_.empty(); });
}

int Connections::http_count() const {
  std::lock_guard lk(mu_);
  return http_;
}

int Connections::websocket_count() const {
  std::lock_guard lk(mu_);
  return ws_;
}

}  // namespace corvanta::httpserver::detail
