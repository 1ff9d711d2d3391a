// The backend's answers as the API client reads them: the envelope {code, msg, data}, then
// its data decoded into the records of a few endpoints (the same decoding every endpoint
// uses). A failure envelope keeps its code (never 0) and its data as JSON text, and its text
// is never empty; any other failure says it could not read the answer; the data
// handed on re-reads as the same compact text; a decoded record encodes again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/apiclient/account.h"
#include "internal/apiclient/clip.h"
#include "internal/apiclient/extras.h"
#include "internal/apiclient/util.h"

using namespace corvanta;
using namespace corvanta::apiclient;

namespace {

template <class T>
void decodes(const Data& data) {
  Data copy = data;
  auto r = decode<T>(copy);
  if (r && !json::marshal(*r)) std::abort();
}

template <class T>
void decodesLists(const Data& data, std::initializer_list<std::string_view> keys) {
  Data copy = data;
  auto r = detail::decode_lists<T>(copy, keys);
  if (r && !json::marshal(*r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size > 1 << 20) return 0;
  const std::string body(reinterpret_cast<const char*>(bytes), size);
  auto answer = detail::readAnswer(200, body);
  if (!answer) {
    if (const APIError* api = answer.error().as<APIError>()) {
      if (api->Code == 0) std::abort();
      if (!api->Data.empty() && !json::parse(api->Data)) std::abort();
      if (answer.error().message().empty()) std::abort();
    } else if (answer.error().message().rfind("解析响应失败(HTTP 200)", 0) != 0) {
      std::abort();
    }
    return 0;
  }
  const Data& data = *answer;
  if (data.present) {
    std::string text = data.text();
    auto again = json::parse(text);
    if (!again) std::abort();
    Data reread{true, std::move(*again)};
    if (reread.text() != text) std::abort();
  }
  decodes<ClientVersionInfo>(data);
  decodes<LoginResult>(data);
  decodes<ClipTaskDetail>(data);
  decodesLists<ClipTaskList>(data, {"list"});
  decodesLists<DashboardOverview>(data, {"recent", "running"});
  return 0;
}
