/*
 * Keeps the user's login and the agency identity. The login passes as JSON between fileCredStore,
 * which encodes and decodes it, and fileStore, which owns the path; what cannot be read or parsed
 * comes back as no credential. The agency identity runs from file bytes through decrypt into a
 * Manager, whose lock covers the stored value but not the file work. One Manager is shared by the
 * process behind a second mutex: Init installs a freshly loaded one, GetManager hands it out.
 */
#include "internal/credential/credential.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/syserr.h"

#ifndef CORVANTA_AGENCY_KEY_DEFAULT
#define CORVANTA_AGENCY_KEY_DEFAULT ""
#endif

namespace corvanta::credential {

namespace {

int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Go's os.UserConfigDir on Linux.
std::optional<std::string> user_config_dir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    // A relative path is refused and HOME is not tried instead; newFileStore then uses the working
    // folder.
    if (x[0] != '/') return std::nullopt;
    return std::string(x);
  }
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config";
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// User credential

bool UserCredential::Expired() const {
  // Must come first: with 0 the comparison below would be true and a login without an end would
  // count as expired.
  if (ExpiresAt == 0) return false;
  // With ExpiresAt 1000 the login counts as expired from 970 on.
  return now_unix() >= ExpiresAt - 30;
}

bool Valid(const std::optional<UserCredential>& c) { return c && c->Valid(); }
// No credential is neither valid nor expired, so a false result here does not mean that there is a
// usable login.
bool Expired(const std::optional<UserCredential>& c) { return c && c->Expired(); }

fileStore newFileStore(const std::string& name) {
  std::string base = user_config_dir().value_or(".");
  return fileStore((std::filesystem::path(base) / name / "credential").string());
}

std::string fileStore::load() const {
  // Loaded once, before the first save: a temporary beside the file is a save that a
  // killed run left behind (it holds a token, so it does not stay).
  filepath::remove_atomic_leftovers(path_);
  std::ifstream in(path_, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {};
  return std::string(ascii::trim_space(ss.str()));
}

Result<void> fileStore::save(std::string_view text) const {
  // Existing folders are left as they are.
  if (auto r = filepath::mkdir_all(filepath::dir(path_), 0700); !r) return r;
  // Owner-only from the moment the temporary exists; replaced whole, so a crash during a
  // save never leaves a cut token behind.
  return filepath::write_file_atomic(path_, text, 0600);
}

Result<void> fileStore::clear() const {
  // A file already gone is the wanted state, so clearing twice succeeds.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(syserr::path_error("remove", path_, errno));
  return {};
}

Result<void> fileCredStore::Clear() { return fs_.clear(); }

std::optional<UserCredential> fileCredStore::Load() {
  std::string text = fs_.load();
  if (text.empty()) return std::nullopt;
  UserCredential c;
  if (!json::unmarshal(text, c)) return std::nullopt;
  return c;
}

Result<void> fileCredStore::Save(const std::optional<UserCredential>& c) {
  if (!c) return Clear();
  // Encoded before the file is touched, so a failure here leaves the earlier login in place.
  auto text = json::marshal(*c);
  if (!text) return fail(text.error());
  return fs_.save(*text);
}

std::shared_ptr<Store> NewStore(const std::string& name) { return std::make_shared<fileCredStore>(newFileStore(name)); }

// ---------------------------------------------------------------------------------------
// Agency identity

std::string ToJSON(const std::optional<Credential>& c) {
  if (!c) return {};
  auto text = json::marshal(*c);
  return text ? *text : std::string();
}

std::string AgencyKey() {
  if (const char* k = std::getenv("CORVANTA_AGENCY_KEY"); k && *k) return k;
  return CORVANTA_AGENCY_KEY_DEFAULT;
}

Result<Credential> decrypt(std::string_view file_bytes, std::string_view key) {
  auto raw = base64_decode(file_bytes);
  if (!raw) return fail(raw.error());
  const EVP_CIPHER* cipher = nullptr;
  // The key's bytes are used as they are, and their number picks the AES variant: 16 gives
  // AES-128, 24 AES-192, 32 AES-256.
  switch (key.size()) {
    case 16:
      cipher = EVP_aes_128_cfb128();
      break;
    case 24:
      cipher = EVP_aes_192_cfb128();
      break;
    case 32:
      cipher = EVP_aes_256_cfb128();
      break;
    default:
      return fail(Error(sprintf("crypto/aes: invalid key size %d", key.size())));
  }
  // The first 16 bytes are the vector. With fewer, the size computed for plain below would wrap
  // round to a huge number.
  if (raw->size() < 16) return fail(Error("密文过短"));
  const auto* iv = reinterpret_cast<const unsigned char*>(raw->data());
  std::string plain(raw->size() - 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return fail(Error("cipher: out of memory"));
  int len = 0;
  // CFB works as a stream: output is as long as input, with no padding and so no final call. A
  // wrong key of a valid length raises no error here; its garbage is left to the JSON step.
  bool ok = EVP_DecryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                              reinterpret_cast<const unsigned char*>(raw->data() + 16),
                              static_cast<int>(raw->size() - 16)) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return fail(Error("cipher: decryption failed"));
  plain.resize(static_cast<size_t>(len));
  Credential c;
  auto r = json::unmarshal(plain, c);
  if (!r) return fail(r.error());
  return c;
}

std::optional<Credential> Manager::Get() const {
  std::lock_guard lk(mu_);
  return cred_;
}

// A missing file or an empty key clears the identity and succeeds; a failure to read or decipher
// returns an error and leaves the identity held before.
Result<void> Manager::LoadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      std::lock_guard lk(mu_);
      cred_.reset();
      return {};
    }
    return fail(errorf("读取标识文件失败: %w", syserr::path_error("open", path, errno)));
  }
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(errorf("读取标识文件失败: %w", syserr::path_error("read", path, e)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Without a key setting the file cannot be read: the program runs as without it.
  std::string key = AgencyKey();
  if (key.empty()) {
    std::lock_guard lk(mu_);
    cred_.reset();
    return {};
  }
  auto c = decrypt(data, key);
  if (!c) return fail(errorf("解密标识失败: %w", c.error()));
  std::lock_guard lk(mu_);
  cred_ = *c;
  return {};
}

Result<void> Manager::Load() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(errorf("获取可执行文件路径失败: %w", Error(ec.message())));
  return LoadFile((exe.parent_path() / "credential.dat").string());
}

namespace {
std::mutex g_manager_mu;
std::shared_ptr<Manager> g_manager;
}  // namespace

void Init() {
  auto m = std::make_shared<Manager>();
  (void)m->Load();
  // Taken after loading, so GetManager callers do not wait for the file.
  std::lock_guard lk(g_manager_mu);
  g_manager = m;
}

std::shared_ptr<Manager> GetManager() {
  std::lock_guard lk(g_manager_mu);
  // A manager made here before Init is later replaced, not filled: a caller that keeps this
  // pointer goes on seeing the old object.
  if (!g_manager) g_manager = std::make_shared<Manager>();
  return g_manager;
}

}  // namespace corvanta::credential
