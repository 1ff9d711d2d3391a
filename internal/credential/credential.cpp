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

#include "base/gofmt.h"

#ifndef CORVANTA_AGENCY_KEY_DEFAULT
#define CORVANTA_AGENCY_KEY_DEFAULT ""
#endif

namespace corvanta::credential {

namespace {

int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string trim_space(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && sp(s[b])) ++b;
  while (e > b && sp(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Go's *PathError text: "open /a/b: no such file or directory".
Error os_error(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return Error(sprintf("%s %s: %s", op, path, text));
}

// Go's os.UserConfigDir on Linux.
std::optional<std::string> user_config_dir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    if (x[0] != '/') return std::nullopt;
    return std::string(x);
  }
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config";
  return std::nullopt;
}

// Go's os.MkdirAll(dir, 0700): existing folders are left as they are.
Result<void> mkdir_all(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error(sprintf("mkdir %s: not a directory", dir)));
  }
  auto parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    auto r = mkdir_all(parent);
    if (!r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error("mkdir", dir, errno));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// User credential

bool UserCredential::Expired() const {
  if (ExpiresAt == 0) return false;
  return now_unix() >= ExpiresAt - 30;
}

bool Valid(const std::optional<UserCredential>& c) { return c && c->Valid(); }
bool Expired(const std::optional<UserCredential>& c) { return c && c->Expired(); }

fileStore newFileStore(const std::string& name) {
  std::string base = user_config_dir().value_or(".");
  return fileStore((std::filesystem::path(base) / name / "credential").string());
}

std::string fileStore::load() const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {};
  return trim_space(ss.str());
}

Result<void> fileStore::save(std::string_view text) const {
  auto dir = std::filesystem::path(path_).parent_path().string();
  auto r = mkdir_all(dir);
  if (!r) return r;
  // Owner-only from the moment the file exists; an existing file keeps its mode.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error("open", path_, errno));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(os_error("write", path_, e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(os_error("close", path_, errno));
  return {};
}

Result<void> fileStore::clear() const {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(os_error("remove", path_, errno));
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

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  // Significant characters with their positions in the input (for Go's error text).
  std::vector<std::pair<char, size_t>> chars;
  chars.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] != '\r' && text[i] != '\n') chars.emplace_back(text[i], i);
  auto corrupt = [](size_t pos) { return fail(Error(sprintf("illegal base64 data at input byte %d", pos))); };
  std::string out;
  out.reserve(chars.size() / 4 * 3);
  for (size_t q = 0; q < chars.size(); q += 4) {
    if (q + 4 > chars.size()) {
      for (size_t k = q; k < chars.size(); ++k)
        if (chars[k].first != '=' && b64_value(chars[k].first) < 0) return corrupt(chars[k].second);
      return corrupt(text.size());
    }
    uint32_t acc = 0;
    int n = 0;  // significant characters in this quantum
    for (int k = 0; k < 4; ++k) {
      auto [c, pos] = chars[q + k];
      if (c == '=') {
        // Padding: only the last one or two places of the final quantum.
        bool last = q + 4 == chars.size();
        bool ok = last && k >= 2 && (k == 3 || chars[q + 3].first == '=');
        if (!ok) return corrupt(pos);
        break;
      }
      int v = b64_value(c);
      if (v < 0) return corrupt(pos);
      acc |= static_cast<uint32_t>(v) << (18 - 6 * k);
      ++n;
    }
    out += static_cast<char>((acc >> 16) & 0xff);
    if (n >= 3) out += static_cast<char>((acc >> 8) & 0xff);
    if (n == 4) out += static_cast<char>(acc & 0xff);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<Credential> decrypt(std::string_view file_bytes, std::string_view key) {
  auto raw = base64_decode(file_bytes);
  if (!raw) return fail(raw.error());
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_cfb128(); break;
    case 24: cipher = EVP_aes_192_cfb128(); break;
    case 32: cipher = EVP_aes_256_cfb128(); break;
    default: return fail(Error(sprintf("crypto/aes: invalid key size %d", key.size())));
  }
  if (raw->size() < 16) return fail(Error("密文过短"));
  const auto* iv = reinterpret_cast<const unsigned char*>(raw->data());
  std::string plain(raw->size() - 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return fail(Error("cipher: out of memory"));
  int len = 0;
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

Result<void> Manager::LoadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      std::lock_guard lk(mu_);
      cred_.reset();
      return {};
    }
    return fail(errorf("读取标识文件失败: %w", os_error("open", path, errno)));
  }
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(errorf("读取标识文件失败: %w", os_error("read", path, e)));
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
  std::lock_guard lk(g_manager_mu);
  g_manager = m;
}

std::shared_ptr<Manager> GetManager() {
  std::lock_guard lk(g_manager_mu);
  if (!g_manager) g_manager = std::make_shared<Manager>();
  return g_manager;
}

}  // namespace corvanta::credential
