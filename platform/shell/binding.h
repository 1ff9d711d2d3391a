// Bound services: the backend methods the web UI calls through the call bridge. A method
// is known by the 32-bit FNV-1a hash of its full name (package path, type and method
// joined by dots); the UI sends positional JSON arguments and gets the JSON result back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fnv.h"
#include "base/gofmt.h"
#include "base/json.h"

namespace corvanta::shell {

class Application;

// Runs a bound method: positional arguments in, the JSON text of the result out.
using Invoker = std::function<Result<std::string>(const std::vector<json::Value>& args)>;

struct BoundMethod {
  std::string method;     // "Greet"
  std::string full_name;  // "video/core/services/greet.GreetService.Greet"
  uint32_t id = 0;        // fnv1a32(full_name)
  size_t arity = 0;
  Invoker invoke;
};

struct BoundService {
  std::string ui_name;  // the object of the UI's binding module; empty = not offered to the UI
  std::string package;  // "video/core/services/greet"
  std::string type;     // "GreetService"
  std::vector<BoundMethod> methods;
  // Run once before the first bound call is served, in registration order.
  std::function<void(Application&)> startup;
  // Run once when the application quits, in reverse registration order.
  std::function<void()> shutdown;
};

// The package path of a bound service of this program.
inline std::string service_package(std::string_view pkg) { return "video/core/services/" + std::string(pkg); }

namespace detail {

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, Error>> : std::true_type {
  using value_type = T;
};

// How long a method's last result text was: the next one is written into room of about that
// size made at once, with some to spare for the result frame built around it, instead of
// growing step by step through megabytes of a long listing.
using SizeHint = std::shared_ptr<std::atomic<size_t>>;

// The value as json::marshal writes it.
template <class V>
Result<std::string> encode_value(const V& v, const SizeHint& hint = nullptr) {
  json::Writer w(json::EncodeOptions{true, "", "", true});
  if (hint) w.out().reserve(hint->load(std::memory_order_relaxed) + 64);
  json::encode(w, v);
  if (w.error()) return fail(*w.error());
  if (hint) hint->store(w.out().size(), std::memory_order_relaxed);
  return w.take();
}

// The JSON text of what a method returned: null for nothing; a Result's error fails the call.
template <class R, class Call>
Result<std::string> result_text(Call&& call, const SizeHint& hint = nullptr) {
  if constexpr (std::is_void_v<R>) {
    call();
    return std::string("null");
  } else if constexpr (is_result<R>::value) {
    R r = call();
    if (!r) return fail(r.error());
    if constexpr (std::is_void_v<typename is_result<R>::value_type>)
      return std::string("null");
    else
      return encode_value(*r, hint);
  } else {
    return encode_value(call(), hint);
  }
}

template <class... A, size_t... I>
Result<std::tuple<std::decay_t<A>...>> decode_args(const std::vector<json::Value>& args, std::index_sequence<I...>) {
  std::tuple<std::decay_t<A>...> values{};
  std::optional<Error> err;
  (
      [&] {
        if (err) return;
        auto r = json::from_value(args[I], std::get<I>(values));
        if (!r) err = Error::wrap(sprintf("第 %d 个参数无效: %v", int(I + 1), r.error()), {r.error()});
      }(),
      ...);
  if (err) return fail(*err);
  return values;
}

}  // namespace detail

// Builds a BoundService from an object and its member functions:
//
//   ServiceBinder<GreetService>(svc, service_package("greet"), "GreetService")
//       .method("Greet", &GreetService::Greet)
//       .build();
//
// Parameters may be any type with a JSON form; results may be void, a value, Result<void>
// or Result<T>. The object may be null when only the method table is wanted (the bindings
// tool); such a service must never be called.
template <class T>
class ServiceBinder {
 public:
  ServiceBinder(std::shared_ptr<T> obj, std::string package, std::string type) : obj_(std::move(obj)) {
    svc_.package = std::move(package);
    svc_.type = std::move(type);
  }

  template <class R, class... A>
  ServiceBinder& method(std::string name, R (T::*fn)(A...)) {
    return add<R, A...>(std::move(name), [fn](T& o, A... a) -> R { return (o.*fn)(std::forward<A>(a)...); });
  }
  template <class R, class... A>
  ServiceBinder& method(std::string name, R (T::*fn)(A...) const) {
    return add<R, A...>(std::move(name), [fn](T& o, A... a) -> R { return (o.*fn)(std::forward<A>(a)...); });
  }

  ServiceBinder& on_startup(std::function<void(T&, Application&)> fn) {
    svc_.startup = [obj = obj_, fn = std::move(fn)](Application& app) {
      if (obj) fn(*obj, app);
    };
    return *this;
  }
  ServiceBinder& on_shutdown(std::function<void(T&)> fn) {
    svc_.shutdown = [obj = obj_, fn = std::move(fn)] {
      if (obj) fn(*obj);
    };
    return *this;
  }

  BoundService build() { return std::move(svc_); }

 private:
  template <class R, class... A, class F>
  ServiceBinder& add(std::string name, F f) {
    BoundMethod m;
    m.full_name = svc_.package + "." + svc_.type + "." + name;
    m.id = fnv1a32(m.full_name);
    m.method = std::move(name);
    m.arity = sizeof...(A);
    m.invoke = [obj = obj_, f, full = m.full_name, hint = std::make_shared<std::atomic<size_t>>(0)](
                   const std::vector<json::Value>& args) -> Result<std::string> {
      if (!obj) return fail(sprintf("服务 %s 尚未创建", full));
      if (args.size() != sizeof...(A))
        return fail(sprintf("方法 %s 需要 %d 个参数，收到 %d 个", full, int(sizeof...(A)), int(args.size())));
      auto decoded = detail::decode_args<A...>(args, std::index_sequence_for<A...>{});
      if (!decoded) return fail(decoded.error());
      return detail::result_text<R>(
          [&]() -> R { return std::apply([&](auto&... a) -> R { return f(*obj, std::move(a)...); }, *decoded); }, hint);
    };
    svc_.methods.push_back(std::move(m));
    return *this;
  }

  std::shared_ptr<T> obj_;
  BoundService svc_;
};

}  // namespace corvanta::shell
