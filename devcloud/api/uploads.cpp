// Uploads: the upload-token call and the upload server that it names, the object-storage
// policy and the form receiver that stands in for object storage, and the stored files.
// Bodies of both receivers are streamed to disk, so forms of any size pass.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "devcloud/api/common.h"
#include "devcloud/api/families.h"
#include "devcloud/api/multipart.h"

namespace corvanta::devcloud {

namespace {

using namespace api;
namespace fs = std::filesystem;

// A file being written from a form part.
struct OutFile {
  int fd = -1;
  std::string path;
  int64_t size = 0;
  ~OutFile() {
    if (fd >= 0) ::close(fd);
  }
  Result<void> open(const std::string& p) {
    path = p;
    std::error_code ec;
    fs::create_directories(fs::path(p).parent_path(), ec);
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail("无法写入文件");
    return {};
  }
  Result<void> write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("写入文件失败");
      }
      bytes.remove_prefix(static_cast<size_t>(n));
      size += n;
    }
    return {};
  }
};

hs::Response cdn_answer(int status, const std::string& st, const std::string& message, const std::string& url) {
  return reply_json(json::Value::object({{"status", st}, {"message", message}, {"url", url}}), status);
}

// Object storage answers failures with an XML document.
hs::Response oss_error(int status, const std::string& code, const std::string& message) {
  return hs::Response::text(status,
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" +
                                message + "</Message></Error>",
                            "application/xml");
}

// The longest name a stored upload keeps (file systems take 255 bytes).
constexpr size_t kMaxStoredName = 200;

// Object keys are relative paths without "." or ".." elements.
bool safe_key(const std::string& key) {
  if (key.empty() || key.front() == '/' || key.find('\0') != std::string::npos) return false;
  for (const auto& seg : segments(key, ""))
    if (seg.empty() || seg == "." || seg == "..") return false;
  return true;
}

}  // namespace

void register_uploads(Router& r, State& s) {
  r.post("/api/file/upload-token", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    json::Value b;
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
    std::string token = random_hex(16);
    save(s, "uploadtoken:" + token,
         json::Value::object(
             {{"user_id", *uid}, {"filename", str_of(b, "filename")}, {"expires_at", now_seconds() + 3600}}));
    return reply_ok(json::Value::object({{"server_id", 1}, {"server_url", base_url(req)}, {"token", token}}));
  });

  // The upload server: one multipart form with the part "file", authorised by the "Token" header.
  r.handle("POST", "/api/file/upload",
           [&s](hs::Request& req) {
             auto tok = load(s, "uploadtoken:" + req.header("Token"));
             if (req.header("Token").empty() || !tok || int_of(*tok, "expires_at") < now_seconds())
               return cdn_answer(200, "error", "上传凭证无效或已过期", "");
             std::string stored;
             OutFile out;
             MultipartHandlers h;
             h.on_file = [&](const FilePart& part, const MultipartResult&) -> PartSink {
               if (part.field != "file" || !stored.empty()) return {};
               std::string name = fs::path(part.filename).filename().string();
               if (name.empty() || name == "." || name == "..") name = "file";
               // Any name the desktop sends is taken: one too long for a file name is stored
               // under a random one with its extension.
               if (name.size() > kMaxStoredName) {
                 std::string ext = fs::path(name).extension().string();
                 name = random_hex(8) + (ext.size() <= 16 ? ext : "");
               }
               stored = "cdn/" + random_hex(8) + "/" + name;
               if (auto r = out.open(files_dir(s) + "/" + stored); !r)
                 return [e = r.error()](std::string_view) -> Result<void> { return fail(e); };
               return [&out](std::string_view bytes) { return out.write(bytes); };
             };
             MultipartResult form;
             if (auto r = read_multipart(req, h, form); !r) return cdn_answer(400, "error", r.error().message(), "");
             if (stored.empty()) return cdn_answer(200, "error", "缺少文件", "");
             return cdn_answer(200, "success", "", file_url(req, stored));
           },
           {.spool_body = true});

  r.post("/api/file/oss-upload-policy", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    json::Value b;
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
    std::string kind = str_of(b, "kind");
    if (kind.empty()) kind = "file";
    std::string dir = "materials/" + std::to_string(*uid) + "/" + kind;
    std::string signature = random_hex(20);
    std::string policy = base64_encode(
        json::Value::object(
            {
                {"expiration", now_seconds() + 3600},
                {"conditions", json::Value::array({json::Value::array({"starts-with", "$key", dir + "/"})})},
            })
            .dump());
    save(s, "osspolicy:" + signature,
         json::Value::object({{"dir", dir}, {"policy", policy}, {"expires_at", now_seconds() + 3600}}));
    return reply_ok(json::Value::object({
        {"upload_host", base_url(req) + "/oss/upload"},
        {"upload_dir", dir},
        {"oss_access_key_id", "devcloud-access-key"},
        {"signature", signature},
        {"policy", policy},
        {"x_oss_object_acl", ""},
        {"x_oss_forbid_overwrite", ""},
    }));
  });

  // Object storage's form upload. The signed fields come before the file part, so the file
  // is written only under a valid policy; the object lands at oss/<key>.
  r.handle("POST", "/oss/upload",
           [&s](hs::Request& req) {
             std::string key, stored;
             OutFile out;
             std::optional<hs::Response> refused;
             MultipartHandlers h;
             h.on_file = [&](const FilePart& part, const MultipartResult& so_far) -> PartSink {
               auto field = [&](const char* name) {
                 auto it = so_far.fields.find(name);
                 return it == so_far.fields.end() ? std::string() : it->second;
               };
               auto refuse = [&](hs::Response r) -> PartSink {
                 refused = std::move(r);
                 return [](std::string_view) -> Result<void> { return fail("refused"); };
               };
               if (part.field != "file" || out.fd >= 0) return {};
               key = field("key");
               auto pol = load(s, "osspolicy:" + field("Signature"));
               if (!pol || int_of(*pol, "expires_at") < now_seconds() || field("policy") != str_of(*pol, "policy") ||
                   field("OSSAccessKeyId") != "devcloud-access-key")
                 return refuse(oss_error(403, "SignatureDoesNotMatch", "签名无效"));
               if (!safe_key(key) || !key.starts_with(str_of(*pol, "dir") + "/"))
                 return refuse(oss_error(403, "AccessDenied", "对象名不在授权目录内"));
               if (field("success_action_status") != "200")
                 return refuse(oss_error(400, "InvalidArgument", "success_action_status 应为 200"));
               // Stored under a name of its own, so that a key of any length or depth fits the
               // file system; the object's record names the file.
               stored = "oss-objects/" + random_hex(16);
               if (auto r = out.open(files_dir(s) + "/" + stored); !r)
                 return refuse(oss_error(500, "InternalError", "写入失败"));
               return [&out](std::string_view bytes) { return out.write(bytes); };
             };
             MultipartResult form;
             auto r = read_multipart(req, h, form);
             if (refused) return std::move(*refused);
             if (!r) return oss_error(400, "InvalidArgument", r.error().message());
             if (out.fd < 0) return oss_error(400, "InvalidArgument", "缺少文件");
             save(s, "ossobject:" + key,
                  json::Value::object({{"size", out.size}, {"created_at", now_text()}, {"file", stored}}));
             return hs::Response::empty(200);
           },
           {.spool_body = true});

  r.get("/files/*", [&s](hs::Request& req) {
    std::string name = req.path.substr(std::string("/files/").size());
    if (!safe_key(name)) return reply_error(404, "文件不存在", nullptr, 404);
    return hs::serve_file(req, files_dir(s) + "/" + name);
  });
  r.get("/oss/object/*", [&s](hs::Request& req) {
    std::string key = req.path.substr(std::string("/oss/object/").size());
    auto obj = safe_key(key) ? load(s, "ossobject:" + key) : std::nullopt;
    if (!obj) return oss_error(404, "NoSuchKey", "对象不存在");
    std::string file = str_of(*obj, "file");  // none in states saved before objects named their file
    return hs::serve_file(req, files_dir(s) + "/" + (file.empty() ? "oss/" + key : file));
  });
}

}  // namespace corvanta::devcloud
