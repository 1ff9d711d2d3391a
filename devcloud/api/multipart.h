// A streaming reader of multipart/form-data bodies, in memory or spooled to a file: text
// fields are collected, file parts are handed on piece by piece, so a body of any size is
// read with a small buffer.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/httpserver/httpserver.h"

namespace corvanta::devcloud::api {

struct FilePart {
  std::string field;
  std::string filename;
  std::string content_type;
};

struct MultipartResult {
  std::map<std::string, std::string> fields;  // text fields (the first value of each name)
  std::vector<std::string> field_order;       // names of the text fields as they came
  int files = 0;
};

using PartSink = std::function<Result<void>(std::string_view)>;

struct MultipartHandlers {
  // A file part begins (the fields before it are in `so_far`); the returned sink receives
  // its bytes (an error stops the reading; no sink: the bytes are skipped).
  std::function<PartSink(const FilePart&, const MultipartResult& so_far)> on_file;
};

// The boundary of a "multipart/form-data; boundary=..." content type, or empty.
std::string multipart_boundary(const std::string& content_type);

// Reads the request's body (req.body, or req.body_file when spooled).
Result<void> read_multipart(const httpserver::Request& req, const MultipartHandlers& h, MultipartResult& out);

}  // namespace corvanta::devcloud::api
