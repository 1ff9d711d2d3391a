// File uploads: through the maker's upload server, or straight to object storage with a
// signed form policy. Neither sends the bearer token.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "internal/apiclient/fields.h"

namespace corvanta::apiclient {

struct UploadToken {
  int64_t ServerID = 0;
  std::string ServerURL;
  std::string Token;
};
inline auto json_fields(const UploadToken*) {
  using T = UploadToken;
  return json::fields(json::field(&T::ServerID, "server_id"), json::field(&T::ServerURL, "server_url"),
                      json::field(&T::Token, "token"));
}

struct OSSUploadPolicy {
  std::string UploadHost;
  std::string UploadDir;
  std::string OSSAccessKeyID;
  std::string Signature;
  std::string Policy;
  std::string XOSSObjectACL;
  std::string XOSSForbidOverwrite;
};
inline auto json_fields(const OSSUploadPolicy*) {
  using T = OSSUploadPolicy;
  return json::fields(json::field(&T::UploadHost, "upload_host"), json::field(&T::UploadDir, "upload_dir"),
                      json::field(&T::OSSAccessKeyID, "oss_access_key_id"), json::field(&T::Signature, "signature"),
                      json::field(&T::Policy, "policy"), json::field(&T::XOSSObjectACL, "x_oss_object_acl"),
                      json::field(&T::XOSSForbidOverwrite, "x_oss_forbid_overwrite"));
}

// Sends one file as a multipart form to <server URL>/api/file/upload with the upload token;
// answers the stored file's URL.
Result<std::string> UploadFileToCDN(const std::string& server_url, const std::string& upload_token,
                                    const std::string& local_path);

// Posts the file to object storage under <upload_dir>/<name>, streamed with its exact
// length; answers "oss://<key>".
Result<std::string> UploadFileToOSS(const Context& ctx, const OSSUploadPolicy* policy, const std::string& local_path,
                                    const std::string& object_name);

}  // namespace corvanta::apiclient
