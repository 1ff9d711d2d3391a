// Typed function tools: an ordinary function from an input value to an output value, made
// into a function tool a model can call. The input and output schemas come from the types'
// JSON descriptions; arguments get their defaults and are validated before the function
// runs, results are normalised and validated after it returns. An input that is not a
// record is published wrapped in an object with one required property.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "agent/format/jsonformat/jsonformat.h"
#include "agent/tool/tool.h"
#include "base/gofmt.h"

namespace agent::tool::functool {

using corvanta::Context;
using corvanta::Error;
using corvanta::Result;
using corvanta::json::Value;

struct Config {
  std::string Name;
  std::string Description;
  // The property a non-object input is wrapped under; empty: chosen from the input's kind.
  std::string ArgName;
};

template <class In, class Out>
using HandlerFor = std::function<Result<Out>(const Context&, In)>;

namespace detail {

namespace jf = agent::format::jsonformat;
namespace jsd = corvanta::jsonschema::detail;

// A fresh format of T's schema.
template <class T>
Result<jf::FormatPtr> formatFor() {
  auto rf = jf::ForType<T>();
  if (!rf) return corvanta::fail(rf.error());
  return jf::FromResponseFormat(*rf);
}

template <class In>
Result<std::pair<jf::FormatPtr, std::string>> inputFormatFor(const std::string& argName) {
  if constexpr (std::is_same_v<In, Value> || std::is_same_v<In, std::any>) {
    return corvanta::fail(Error("input type any is not supported by HandlerFor; use Handler for dynamic inputs"));
  } else {
    using Base = jf::Dereference<In>;
    if constexpr (corvanta::json::Record<Base>) {
      auto f = formatFor<Base>();
      if (!f) return corvanta::fail(f.error());
      if (argName.empty()) return std::pair{*f, std::string()};
      return corvanta::fail(Error("ArgName cannot be used with object-shaped struct inputs"));
    } else {
      std::string name = argName;
      if (name.empty()) {
        if constexpr (jsd::is_vector<Base>::value || jsd::is_array<Base>::value)
          name = "values";
        else if constexpr (jsd::is_map<Base>::value)
          name = "entries";
        else
          name = "value";
      }
      auto inner = corvanta::jsonschema::For<Base>();
      if (!inner) return corvanta::fail(inner.error());
      Value schema = Value::object({{"type", "object"}});
      schema.set("properties", Value::object({{name, std::move(*inner)}}));
      schema.set("required", Value::array({name}));
      schema.set("additionalProperties", false);
      return std::pair{jf::New(jf::TypeOf<Base>().name, std::move(schema)), name};
    }
  }
}

template <class In, class Out>
class funcTool final : public FuncTool {
 public:
  funcTool(Config cfg, HandlerFor<In, Out> h, jf::FormatPtr in, std::string key, jf::FormatPtr out)
      : cfg_(std::move(cfg)),
        handler_(std::move(h)),
        inputFormat_(std::move(in)),
        inputKey_(std::move(key)),
        outputFormat_(std::move(out)) {
    if constexpr (jsd::is_shared_ptr<Out>::value) substitute_ = std::make_shared<typename Out::element_type>();
  }

  std::string Name() const override { return cfg_.Name; }
  std::string Description() const override { return cfg_.Description; }
  Value Schema() const override { return inputFormat_->Schema; }
  Value ReturnSchema() const override { return outputFormat_->Schema; }

  Result<std::any> Call(const Context& ctx, std::string_view arguments) override {
    using Base = jf::Dereference<In>;
    In input{};
    if (inputKey_.empty()) {
      Base* target;
      if constexpr (jsd::is_shared_ptr<In>::value) {
        input = std::make_shared<Base>();
        target = input.get();
      } else if constexpr (jsd::is_optional<In>::value) {
        input.emplace();
        target = &*input;
      } else {
        target = &input;
      }
      if (auto r = inputFormat_->Unmarshal(arguments, target); !r) return corvanta::fail(r.error());
    } else {
      std::map<std::string, Base> wrapped;
      if (auto r = inputFormat_->Unmarshal(arguments, &wrapped); !r) return corvanta::fail(r.error());
      if (auto it = wrapped.find(inputKey_); it != wrapped.end()) {
        if constexpr (jsd::is_shared_ptr<In>::value)
          input = std::make_shared<Base>(std::move(it->second));
        else
          input = std::move(it->second);
      }
    }
    auto out = handler_(ctx, std::move(input));
    if (!out) return corvanta::fail(out.error());
    Out result = std::move(*out);
    if constexpr (jsd::is_shared_ptr<Out>::value) {
      if (!result) result = substitute_;
    }
    if (auto n = outputFormat_->Normalize(&result); !n)
      return corvanta::fail(corvanta::errorf("normalizing output: %w", n.error()));
    if constexpr (std::is_same_v<Out, Value>) {
      if (result.is_null()) return std::any();
      return std::any(std::move(result));
    } else {
      Value v;
      auto text = corvanta::json::marshal(result);
      if (!text) return corvanta::fail(corvanta::errorf("normalizing output: %w", text.error()));
      auto parsed = corvanta::json::parse(*text);
      if (!parsed) return corvanta::fail(parsed.error());
      return std::any(std::move(*parsed));
    }
  }

  // The pointer result used for a null result of a pointer-typed output.
  const Out& substitute() const { return substitute_; }

 private:
  Config cfg_;
  HandlerFor<In, Out> handler_;
  jf::FormatPtr inputFormat_;
  std::string inputKey_;
  jf::FormatPtr outputFormat_;
  Out substitute_{};
};

}  // namespace detail

template <class In, class Out>
Result<FuncToolPtr> New(Config config, HandlerFor<In, Out> handler) {
  if (!handler) return corvanta::fail(Error("functool: handler is required"));
  auto in = detail::inputFormatFor<In>(config.ArgName);
  if (!in) return corvanta::fail(corvanta::errorf("input schema: %w", in.error()));
  auto out = detail::formatFor<format::jsonformat::Dereference<Out>>();
  if (!out) return corvanta::fail(corvanta::errorf("output schema: %w", out.error()));
  return std::make_shared<detail::funcTool<In, Out>>(std::move(config), std::move(handler), in->first, in->second,
                                                     *out);
}

// The error a failed MustNew raises, carrying New's error.
struct BuildError : std::runtime_error {
  explicit BuildError(Error e) : std::runtime_error(e.message()), error(std::move(e)) {}
  Error error;
};

// New, for fixed set-up: a failure ends the program with New's error.
template <class In, class Out>
FuncToolPtr MustNew(Config config, HandlerFor<In, Out> handler) {
  auto t = New<In, Out>(std::move(config), std::move(handler));
  if (!t) throw BuildError(t.error());
  return *t;
}

}  // namespace agent::tool::functool
