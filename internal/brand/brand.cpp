/*
 * Holds one brand record that is swapped whole under a lock, so a reader copies either the
 * previous record or the new one, and every failed load puts the default back.
 */
#include "internal/brand/brand.h"

#include <atomic>
#include <mutex>

#include "base/gofmt.h"
#include "internal/apiclient/client.h"

namespace corvanta::brand {

Config DefaultConfig() { return Config{"Tarnbridge", "", true, "#1890ff"}; }

Manager::Manager(std::shared_ptr<apiclient::Client> client,
                 std::function<std::optional<credential::Credential>()> identity)
    : client_(std::move(client)), identity_(std::move(identity)), config_(DefaultConfig()) {
  // The process-wide credential is looked up when Load runs, not captured here.
  if (!identity_) identity_ = [] { return credential::GetManager()->Get(); };
}

void Manager::set(Config c) {
  std::unique_lock lk(mu_);
  config_ = std::move(c);
}

Config Manager::Current() const {
  std::shared_lock lk(mu_);
  return config_;
}

Result<void> Manager::Load() {
  auto id = identity_();
  if (!id || !client_) {
    set(DefaultConfig());
    return {};
  }
  auto data = client_->Get(sprintf("/system/brand-config/%d", id->BrandPackageID));
  if (!data) {
    set(DefaultConfig());
    return fail(errorf("加载品牌配置失败: %w", data.error()));
  }
  Config c;
  if (auto r = json::unmarshal(*data, c); !r) {
    set(DefaultConfig());
    return fail(errorf("解析品牌配置失败: %w", r.error()));
  }
  set(std::move(c));
  return {};
}

namespace {
std::atomic<std::shared_ptr<Manager>> g_shared;
}

void Init(const std::shared_ptr<apiclient::Client>& client) {
  auto m = std::make_shared<Manager>(client);
  // Stored before loading, so while the request blocks Shared() already gives a manager that holds
  // the default brand.
  g_shared.store(m);
  (void)m->Load();
}

std::shared_ptr<Manager> Shared() { return g_shared.load(); }

}  // namespace corvanta::brand
