/*
 * Fetches upload credentials from the backend and sends a local file with them, by one of two
 * routes. The two Client methods make authenticated calls and return either a server address with
 * a token or a signed storage policy; the free functions then work from those values alone,
 * without a Client. UploadFileToCDN builds its form in memory and accepts only a JSON answer that
 * reports success, while UploadFileToOSS streams from an open descriptor through postToOSS and
 * goes by the HTTP status. Both refuse a bad server address before the file is opened.
 */
#include "internal/apiclient/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/ascii.h"
#include "base/filepath.h"
#include "base/log.h"
#include "base/syserr.h"
#include "internal/apiclient/client.h"
#include "internal/apiclient/util.h"
#include "platform/http/http.h"

namespace corvanta::apiclient {

namespace {

struct uploadTokenRequest {
  std::string filename;
  int64_t file_size = 0;
};
inline auto json_fields(const uploadTokenRequest*) {
  return json::fields(CV_F(uploadTokenRequest, filename), CV_F(uploadTokenRequest, file_size));
}

// The member's name is also its key on the wire: the kind "audio" is sent as {"kind":"audio"}, so
// renaming the member changes the request.
struct ossPolicyRequest {
  std::string kind;
};
inline auto json_fields(const ossPolicyRequest*) { return json::fields(CV_F(ossPolicyRequest, kind)); }

struct cdnUploadResponse {
  std::string status;
  std::string message;
  std::string url;
};
inline auto json_fields(const cdnUploadResponse*) {
  using T = cdnUploadResponse;
  return json::fields(CV_F(T, status), CV_F(T, message), CV_F(T, url));
}

// An open file descriptor closed on every way out.
struct Fd {
  // -1 means nothing is open, which is also what a failed open leaves here, so the destructor then
  // closes nothing.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The upload servers' addresses come from the backend. Only an http or https address with a
// host and without blanks or control characters is one; any other is refused as it was given
// (control characters escaped) before anything is read or sent.
std::optional<Error> badServerAddress(const std::string& url) {
  auto refused = [&] { return Error("上传服务器地址无效: " + quote(url)); };
  std::string_view rest;
  if (ascii::equal_fold(std::string_view(url).substr(0, 7), "http://"))
    rest = std::string_view(url).substr(7);
  else if (ascii::equal_fold(std::string_view(url).substr(0, 8), "https://"))
    rest = std::string_view(url).substr(8);
  else
    return refused();
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return refused();
  // Read as unsigned, bytes from 0x80 up stay above 0x20; as signed char they would be negative
  // and every non-ASCII address would be refused here.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return refused();
  if (http::check_url(url)) return refused();
  return std::nullopt;
}

const http::Client& cdn_client() {
  // 600 s overall; the default transport, so the environment's proxy settings apply.
  static const http::Client c([] {
    http::ClientOptions o;
    o.timeout = std::chrono::seconds(600);
    return o;
  }());
  return c;
}

const http::Client& oss_client() {
  // No overall time-out: only the caller's context bounds a large upload.
  static const http::Client c{http::ClientOptions{}};
  return c;
}

// The object-storage form, streamed: form text, the file's bytes, the closing delimiter;
// the length is exact, so the file is never held in memory.
Result<void> postToOSS(const Context& ctx, const OSSUploadPolicy& policy, const std::string& key,
                       const std::string& file_name, int fd, int64_t file_size) {
  http::MultipartForm form;
  // Empty values are left out of the form altogether, which is how the optional ACL and overwrite
  // fields disappear when the policy doesn't set them.
  auto field = [&](std::string_view name, const std::string& value) {
    if (!value.empty()) form.field(name, value);
  };
  field("OSSAccessKeyId", policy.OSSAccessKeyID);
  field("Signature", policy.Signature);
  field("policy", policy.Policy);
  field("x-oss-object-acl", policy.XOSSObjectACL);
  field("x-oss-forbid-overwrite", policy.XOSSForbidOverwrite);
  field("key", key);
  field("success_action_status", "200");
  // The file part comes last because object storage reads the form fields ahead of it. Only its
  // header is written here, so head ends exactly where the file's bytes begin.
  form.file_header("file", file_name, "application/octet-stream");
  const std::string head = form.take();
  const std::string tail = form.closing();
  const int64_t total = static_cast<int64_t>(head.size()) + file_size + static_cast<int64_t>(tail.size());

  // One position shared by reader and rewind; with a plain captured integer each lambda would
  // count on its own copy and a rewind would change nothing for the reader.
  auto offset = std::make_shared<int64_t>(0);
  // Each call serves one section only and may fill less than n. With a head of 900 bytes, a file
  // of 11 and a tail of 60, total is 971: offset 0 copies at most 900 bytes, offset 900 reads the
  // file from 0, offset 911 starts the tail, and offset 971 returns 0. head and tail are captured
  // by reference, so the body must be used up before postToOSS returns.
  auto reader = [&, offset](char* buf, size_t n) -> Result<size_t> {
    int64_t off = *offset;
    const int64_t head_len = static_cast<int64_t>(head.size());
    size_t done = 0;
    if (off < head_len) {
      size_t k = std::min<size_t>(n, static_cast<size_t>(head_len - off));
      std::memcpy(buf, head.data() + off, k);
      done = k;
    } else if (off < head_len + file_size) {
      size_t want = std::min<size_t>(n, static_cast<size_t>(head_len + file_size - off));
      ssize_t got;
      do {
        // pread takes the position from the shared offset and leaves the descriptor's own alone,
        // so rewind needs no seek. want stops at the size given by the caller, so bytes appended
        // to the file meanwhile are not sent and total still holds.
        got = ::pread(fd, buf, want, off - head_len);
      } while (got < 0 && errno == EINTR);
      if (got < 0) return fail(errorf("read %s", std::strerror(errno)));
      done = static_cast<size_t>(got);  // 0 = the file shrank: the transport reports the short body
    } else {
      int64_t toff = off - head_len - file_size;
      size_t k = std::min<size_t>(n, static_cast<size_t>(static_cast<int64_t>(tail.size()) - toff));
      std::memcpy(buf, tail.data() + toff, k);
      done = k;
    }
    *offset += static_cast<int64_t>(done);
    return done;
  };
  auto rewind = [offset]() -> Result<void> {
    *offset = 0;
    return {};
  };

  http::Request req;
  req.method = "POST";
  req.url = policy.UploadHost;
  req.ctx = ctx;
  req.headers.set("Content-Type", form.content_type());
  req.body = http::Body::stream(reader, total, rewind);

  std::string answer;
  int status = 0;
  auto on_head = [&](const http::Response& r) -> Result<void> {
    status = r.status;
    return {};
  };
  auto on_data = [&](std::string_view chunk) -> Result<void> {
    // The status arrives before the body, so an answer of 200 is read without being kept. For any
    // other status the first 2048 bytes are kept for the error text, however long the answer is.
    if (status != 200 && answer.size() < 2048) answer.append(chunk.substr(0, 2048 - answer.size()));
    return {};
  };
  if (auto bad = http::check_url(req.url)) return fail(errorf("构造上传请求失败: %w", *bad));
  auto resp = oss_client().Stream(req, on_head, on_data);
  if (!resp) {
    // Only the status of the answer matters; a failure while draining its body does not.
    if (resp.error().as<http::BodyReadError>() && status == 200) return {};
    if (auto friendly = detail::networkFailure("上传文件", resp.error()))
      return fail(errorf("上传文件失败: %w", *friendly));
    return fail(errorf("上传文件失败: %w", resp.error()));
  }
  // Exactly 200 counts, matching the success_action_status asked for in the form; a 204 is
  // reported as a failure.
  if (resp->status != 200) return fail(Error(sprintf("上传文件失败，状态码: %d, 响应: %s", resp->status, answer)));
  return {};
}

}  // namespace

Result<UploadToken> Client::RequestUploadToken(const std::string& file_name, int64_t file_size) {
  auto data = postAuth("/api/file/upload-token", Body::of(uploadTokenRequest{file_name, file_size}));
  if (!data) return fail(data.error());
  auto t = decode<UploadToken>(*data);
  // Registered with the log before the caller gets the token, so that no caller has to remember
  // it.
  if (t && !t->Token.empty()) log::register_secret(t->Token);
  return t;
}

Result<OSSUploadPolicy> Client::RequestOSSUploadPolicy(const std::string& kind) {
  auto data = postAuth("/api/file/oss-upload-policy", Body::of(ossPolicyRequest{kind}));
  if (!data) return fail(data.error());
  auto p = decode<OSSUploadPolicy>(*data);
  if (!p) return p;
  // The object key is UploadDir, a slash and the name, so an empty directory would give "/name";
  // the policy is refused here, before a file is involved.
  if (p->UploadHost.empty() || p->UploadDir.empty()) return fail(Error("上传凭证无效，请稍后重试"));
  return p;
}

Result<std::string> UploadFileToCDN(const std::string& server_url, const std::string& upload_token,
                                    const std::string& local_path) {
  if (auto bad = badServerAddress(server_url)) return fail(*bad);
  Fd f;
  f.fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return fail(errorf("打开本地文件失败: %w", syserr::path_error("open", local_path, errno)));

  // The whole form is built in memory (its length is then known).
  http::MultipartForm form;
  // Only the last path element goes into the form; the local folder is not sent.
  form.file_header("file", filepath::base(local_path), "application/octet-stream");
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has taken no bytes, so repeating it neither loses nor
      // doubles data.
      if (errno == EINTR) continue;
      return fail(errorf("读取本地文件失败: %w", syserr::path_error("read", local_path, errno)));
    }
    if (n == 0) break;
    form.raw(std::string_view(buf, static_cast<size_t>(n)));
  }
  form.close();

  std::string base = server_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Request req;
  req.method = "POST";
  req.url = base + "/api/file/upload";
  req.headers.set("Content-Type", form.content_type());
  req.headers.set("Token", upload_token);
  req.body = http::Body::bytes(form.take());

  // Checked again because the path has been added since badServerAddress saw the address.
  if (auto bad = http::check_url(req.url)) return fail(errorf("创建上传请求失败: %w", *bad));
  auto resp = cdn_client().Do(req);
  if (!resp) {
    if (auto friendly = detail::networkFailure("上传文件", resp.error()))
      return fail(errorf("上传文件失败: %w", *friendly));
    if (resp.error().as<http::BodyReadError>()) return fail(errorf("读取上传响应失败: %w", resp.error()));
    return fail(errorf("上传文件失败: %w", resp.error()));
  }
  if (resp->status != 200) return fail(Error(sprintf("上传失败，状态码: %d, 响应: %s", resp->status, resp->body)));
  cdnUploadResponse out;
  if (auto r = json::unmarshal(resp->body, out); !r) return fail(errorf("解析上传响应失败: %w", r.error()));
  // A 200 alone is not success: this server also reports refusals, such as an expired token, in
  // the JSON with its own message.
  if (out.status != "success") return fail(Error(sprintf("上传失败: %s", out.message)));
  if (out.url.empty()) return fail(Error("上传成功但未返回文件地址"));
  return out.url;
}

Result<std::string> UploadFileToOSS(const Context& ctx, const OSSUploadPolicy* policy, const std::string& local_path,
                                    const std::string& object_name) {
  if (!policy || policy->UploadHost.empty()) return fail(Error("上传凭证无效"));
  if (auto bad = badServerAddress(policy->UploadHost)) return fail(*bad);
  Fd f;
  f.fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return fail(errorf("打开本地文件失败: %w", syserr::path_error("open", local_path, errno)));
  // The size is taken from the open descriptor, so it belongs to the same file that is streamed
  // even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(f.fd, &st) != 0)
    return fail(errorf("读取本地文件信息失败: %w", syserr::path_error("stat", local_path, errno)));
  // Opening a folder read-only succeeds, so it has to be caught here.
  if (S_ISDIR(st.st_mode)) return fail(Error("选中的是目录，不是文件"));

  // Blanks around the name are dropped: "  piece 1.mp4\t" is stored as "piece 1.mp4", and a name
  // of blanks only falls back to the local file's name.
  std::string name(ascii::trim_space(object_name));
  if (name.empty()) name = filepath::base(local_path);
  if (name.empty() || name == "." || name == "\\") return fail(Error(sprintf("无效的文件名: %s", local_path)));
  std::string key = policy->UploadDir + "/" + name;
  if (auto r = postToOSS(ctx, *policy, key, name, f.fd, static_cast<int64_t>(st.st_size)); !r) return fail(r.error());
  return "oss://" + key;
}

}  // namespace corvanta::apiclient
