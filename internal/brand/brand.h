// The distribution channel's brand settings: fetched once at start-up for the agency identity
// that came with the installation, the default brand otherwise.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "internal/credential/credential.h"

namespace corvanta::apiclient {
class Client;
}

namespace corvanta::brand {

struct Config {
  std::string BrandName;
  std::string LogoURL;
  bool EnableFreeTier = false;
  std::string PrimaryColor;
  bool operator==(const Config&) const = default;
};
inline auto json_fields(const Config*) {
  return json::fields(json::field(&Config::BrandName, "brand_name"), json::field(&Config::LogoURL, "logo_url"),
                      json::field(&Config::EnableFreeTier, "enable_free_tier"),
                      json::field(&Config::PrimaryColor, "primary_color"));
}

// "Tarnbridge", no logo, free tier on, "#1890ff".
Config DefaultConfig();

// Every method may be called from any thread and returns at once, except Load, which blocks
// on the backend request (outside the lock; readers keep the brand they had meanwhile).
class Manager {
 public:
  // `identity` gives the channel identity at load time; null reads the process-wide one.
  explicit Manager(std::shared_ptr<apiclient::Client> client,
                   std::function<std::optional<credential::Credential>()> identity = nullptr);

  // Fetches the brand of the channel identity; every failure leaves the default brand in
  // place.
  Result<void> Load();

  // The current brand record (a copy).
  Config Current() const;

 private:
  void set(Config c);

  std::shared_ptr<apiclient::Client> client_;
  std::function<std::optional<credential::Credential>()> identity_;
  mutable std::shared_mutex mu_;  // guards config_
  Config config_;
};

// Makes the process-wide loader over `client` and loads it once, ignoring the error (blocks
// on the request).
void Init(const std::shared_ptr<apiclient::Client>& client);
// The process-wide loader; null before Init. Any thread.
std::shared_ptr<Manager> Shared();

}  // namespace corvanta::brand
