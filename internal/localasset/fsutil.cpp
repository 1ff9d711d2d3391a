#include "internal/localasset/fsutil.h"

#include <errno.h>
#include <limits.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace corvanta::localasset::fsutil {

namespace {
struct Errno {
  int value = 0;
};
}  // namespace

std::string errno_text(int err) {
  const char* d = strerrordesc_np(err);
  std::string s = d ? d : "errno " + std::to_string(err);
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = char(s[0] - 'A' + 'a');
  return s;
}

Error path_error(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += errno_text(err);
  return Error::with_payload(std::move(text), Errno{err});
}

int error_errno(const Error& e) {
  const Errno* p = e.as<Errno>();
  return p ? p->value : 0;
}

Result<void> mkdir_all(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(path_error("mkdir", path, ENOTDIR));
  }
  std::string parent = dir_of(path);
  if (!parent.empty() && parent != path && parent != "/" && parent != ".") {
    if (auto r = mkdir_all(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(path_error("mkdir", path, err));
  }
  return {};
}

Result<FileInfo> stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(path_error("stat", path, errno));
  FileInfo fi;
  fi.is_dir = S_ISDIR(st.st_mode);
  fi.size = st.st_size;
  fi.mtime = st.st_mtim.tv_sec;
  fi.mode = st.st_mode;
  return fi;
}

std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

Result<std::string> absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return clean(path);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return fail(path_error("getwd", "", errno));
  return clean(std::string(buf) + "/" + std::string(path));
}

std::string dir_of(std::string_view path) {
  size_t p = path.rfind('/');
  if (p == std::string_view::npos) return ".";
  if (p == 0) return "/";
  return clean(path.substr(0, p));
}

std::string base_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t p = path.rfind('/');
  if (p != std::string_view::npos && path.size() > 1) path = path.substr(p + 1);
  return std::string(path);
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return clean(b);
  if (b.empty()) return clean(a);
  return clean(std::string(a) + "/" + std::string(b));
}

std::string ext_any_sep(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    char c = path[i];
    if (c == '/' || c == '\\') break;
    if (c == '.') return std::string(path.substr(i));
  }
  return {};
}

Result<std::string> eval_symlinks(const std::string& path) {
  char* p = ::realpath(path.c_str(), nullptr);
  if (!p) return fail(path_error("lstat", path, errno));
  std::string out(p);
  ::free(p);
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::string_view data) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()); }
std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

Result<void> write_all(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path_error("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace corvanta::localasset::fsutil
