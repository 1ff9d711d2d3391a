// The two identities with which the desktop speaks to the API server: the user's login
// (kept in a small JSON file of the user's configuration folder) and the optional agency
// identity read once from the enciphered credential.dat beside the program.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace corvanta::credential {

struct UserInfo {
  int64_t UserID = 0;
  int64_t AccountID = 0;
  std::string Phone;
  std::string Nickname;
  std::string Avatar;
  std::string Role;
  bool operator==(const UserInfo&) const = default;
};

inline auto json_fields(const UserInfo*) {
  return json::fields(json::field(&UserInfo::UserID, "user_id"), json::field(&UserInfo::AccountID, "account_id"),
                      json::field(&UserInfo::Phone, "phone"), json::field(&UserInfo::Nickname, "nickname"),
                      json::field(&UserInfo::Avatar, "avatar"), json::field(&UserInfo::Role, "role"));
}

struct UserCredential {
  std::string Token;
  int64_t ExpiresAt = 0;  // Unix seconds; 0 = never
  UserInfo User;
  bool operator==(const UserCredential&) const = default;

  // Counts as expired 30 s before its end; an ExpiresAt of 0 never expires.
  bool Expired() const;
  bool Valid() const { return !Token.empty() && !Expired(); }
};

inline auto json_fields(const UserCredential*) {
  return json::fields(json::field(&UserCredential::Token, "token"),
                      json::field(&UserCredential::ExpiresAt, "expires_at"),
                      json::field(&UserCredential::User, "user"));
}

// The forms over "a credential or none".
bool Valid(const std::optional<UserCredential>& c);
bool Expired(const std::optional<UserCredential>& c);

// How the backend client persists the user credential. Each call blocks on a small file
// read or write; the file store takes no lock, as the backend client makes its writes one
// at a time.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<void> Clear() = 0;
  // Never fails: a missing, empty or malformed file is no credential.
  virtual std::optional<UserCredential> Load() = 0;
  // None clears the file.
  virtual Result<void> Save(const std::optional<UserCredential>& c) = 0;
};

// The credential file of one product: <user configuration folder>/<name>/credential.
class fileStore {
 public:
  explicit fileStore(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  std::string load() const;
  Result<void> save(std::string_view text) const;
  Result<void> clear() const;

 private:
  std::string path_;
};

fileStore newFileStore(const std::string& name);

class fileCredStore : public Store {
 public:
  explicit fileCredStore(fileStore fs) : fs_(std::move(fs)) {}
  Result<void> Clear() override;
  std::optional<UserCredential> Load() override;
  Result<void> Save(const std::optional<UserCredential>& c) override;
  const std::string& path() const { return fs_.path(); }

 private:
  fileStore fs_;
};

std::shared_ptr<Store> NewStore(const std::string& name);

// ---------------------------------------------------------------------------------------
// The agency identity.

struct Credential {
  int64_t AgencyID = 0;
  int64_t BrandPackageID = 0;
  std::string Sign;
  bool operator==(const Credential&) const = default;
};

inline auto json_fields(const Credential*) {
  return json::fields(json::field(&Credential::AgencyID, "agency_id"),
                      json::field(&Credential::BrandPackageID, "brand_package_id"),
                      json::field(&Credential::Sign, "sign"));
}

// The compact JSON of the identity; empty text for none.
std::string ToJSON(const std::optional<Credential>& c);

// The key setting: the text of CORVANTA_AGENCY_KEY in the environment, else the value the
// build was configured with; its bytes are the AES key (16, 24 or 32 bytes). Empty = none.
std::string AgencyKey();

// Base64 (standard alphabet with padding; line breaks ignored), then AES-CFB128 with the
// first 16 bytes as the initialisation vector, then the JSON of a Credential.
Result<Credential> decrypt(std::string_view file_bytes, std::string_view key);

// Every method may be called from any thread. Get returns at once; Load and LoadFile read
// and decipher the file outside the lock, then replace the identity.
class Manager {
 public:
  std::optional<Credential> Get() const;
  // Reads credential.dat beside the running program.
  Result<void> Load();
  // Reads the identity from a given file (no file: no identity, no error).
  Result<void> LoadFile(const std::string& path);

 private:
  mutable std::mutex mu_;  // guards cred_
  std::optional<Credential> cred_;
};

// A new process-wide manager, loaded from credential.dat (its error dropped).
void Init();
// The process-wide manager (an empty one is made when there is none yet). Any thread.
std::shared_ptr<Manager> GetManager();

}  // namespace corvanta::credential
