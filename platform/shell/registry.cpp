/*
 * Keeps bound services in registration order and finds their methods by id through an index of
 * (service, method) positions. Positions stay valid when the service vector reallocates, but
 * removing or reordering services would break them.
 */
#include "platform/shell/registry.h"

#include "base/gofmt.h"
#include "base/json.h"

namespace corvanta::shell {

Result<void> Registry::add(BoundService svc) {
  if (svc.package.empty() || svc.type.empty()) return fail(sprintf("绑定服务 %q 缺少包路径或类型名", svc.ui_name));
  // New ids are gathered here first, so a clash with an earlier service or within this one returns
  // an error and leaves the registry unchanged.
  std::unordered_map<uint32_t, std::pair<size_t, size_t>> added;
  const size_t si = services_.size();
  for (size_t mi = 0; mi < svc.methods.size(); ++mi) {
    const auto& m = svc.methods[mi];
    auto clash = by_id_.find(m.id);
    if (clash != by_id_.end()) {
      const auto& other = services_[clash->second.first].methods[clash->second.second];
      return fail(sprintf("绑定方法 %s 与 %s 的编号 %d 相同", m.full_name, other.full_name, m.id));
    }
    if (!added.emplace(m.id, std::pair{si, mi}).second) return fail(sprintf("绑定方法 %s 重复", m.full_name));
  }
  by_id_.merge(added);
  services_.push_back(std::move(svc));
  return {};
}

const BoundMethod* Registry::find(uint32_t id) const {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return nullptr;
  return &services_[it->second.first].methods[it->second.second];
}

std::string Registry::bindings_json() const {
  json::Writer w(json::EncodeOptions{false, "", "  ", true});
  w.begin_array();
  for (const auto& s : services_) {
    // A service without a UI name is left out of the listing, yet find() still reaches its
    // methods.
    if (s.ui_name.empty()) continue;
    for (const auto& m : s.methods) {
      w.begin_object();
      w.key("service");
      w.string(s.ui_name);
      w.key("method");
      w.string(m.method);
      w.key("name");
      w.string(m.full_name);
      w.key("id");
      w.uinteger(m.id);
      w.end_object();
    }
  }
  w.end_array();
  return w.take() + "\n";
}

}  // namespace corvanta::shell
