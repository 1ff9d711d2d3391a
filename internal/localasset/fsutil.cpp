/*
 * Wraps stat(2), realpath(3) and OpenSSL's SHA-256 for the package. The two path functions hand
 * back a Result: the text check comes first, then the system call, and a failure is built from
 * errno straight after it. The digest lives in one OpenSSL context that the constructor starts,
 * update() feeds and hex() finishes.
 */
#include "internal/localasset/fsutil.h"

#include <errno.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/filepath.h"
#include "base/syserr.h"

namespace corvanta::localasset::fsutil {

Result<FileInfo> stat(const std::string& path) {
  if (auto r = filepath::check_path_text(path); !r) return fail(r.error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(syserr::path_error("stat", path, errno));
  FileInfo fi;
  fi.is_dir = S_ISDIR(st.st_mode);
  fi.size = st.st_size;
  fi.mtime = st.st_mtim.tv_sec;
  fi.mode = st.st_mode;
  return fi;
}

std::string ext_any_sep(std::string_view path) {
  // Backwards to the nearest separator, so "a.b/c" gives "" and "x.tar.gz" gives ".gz".
  for (size_t i = path.size(); i-- > 0;) {
    char c = path[i];
    if (c == '/' || c == '\\') break;
    if (c == '.') return std::string(path.substr(i));
  }
  return {};
}

Result<std::string> eval_symlinks(const std::string& path) {
  if (auto r = filepath::check_path_text(path); !r) return fail(r.error());
  // Given a null buffer, realpath allocates the result, hence the free below.
  char* p = ::realpath(path.c_str(), nullptr);
  if (!p) return fail(syserr::path_error("lstat", path, errno));
  std::string out(p);
  ::free(p);
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
// Ends the digest: call it once, after the last update().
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

}  // namespace corvanta::localasset::fsutil
