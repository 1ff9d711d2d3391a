/*
 * Finds the folder of WebKitGTK's helper programs and reports those that are absent or not
 * executable. webview_runtime() locates the loaded library, looks for the helper folder beside it
 * and then in fixed places, and passes the choice to missing_webview_helpers().
 */
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/desktop.h"

namespace corvanta::os {
namespace {

constexpr const char* kLibrary = "libwebkit2gtk-4.1.so";
constexpr const char* kHelperFolder = "webkit2gtk-4.1";
constexpr const char* kPackage = "libwebkit2gtk-4.1-0";
constexpr const char* kHelpers[] = {"WebKitWebProcess", "WebKitNetworkProcess"};

// dl_iterate_phdr() calls this for each loaded object and stops at the first non-zero return.
// Substring matching accepts a full path with a version suffix, such as one ending in
// libwebkit2gtk-4.1.so.0.
int find_library(struct dl_phdr_info* info, size_t, void* data) {
  if (info->dlpi_name && std::string_view(info->dlpi_name).find(kLibrary) != std::string_view::npos) {
    *static_cast<std::string*>(data) = info->dlpi_name;
    return 1;
  }
  return 0;
}

// The library keeps its helpers in a folder named after it beside itself
// (/usr/lib/<multiarch>/webkit2gtk-4.1 on Debian); other layouts are tried after.
std::string find_helper_dir() {
  std::vector<std::filesystem::path> candidates;
  // Calling into the library keeps it linked (and so loaded) under --as-needed.
  (void)webkit_get_major_version();
  std::string loaded;
  dl_iterate_phdr(find_library, &loaded);
  if (!loaded.empty()) {
    std::error_code ec;
    // Symbolic links are resolved so that the folder is that of the real library file; if that
    // fails, the path is used as loaded.
    std::filesystem::path lib = std::filesystem::canonical(loaded, ec);
    if (ec) lib = loaded;
    candidates.push_back(lib.parent_path() / kHelperFolder);
  }
  candidates.push_back(std::filesystem::path("/usr/libexec") / kHelperFolder);
  candidates.push_back(std::filesystem::path("/usr/lib") / kHelperFolder);
  candidates.push_back(std::filesystem::path("/usr/local/libexec") / kHelperFolder);
  for (const auto& c : candidates) {
    std::error_code ec;
    if (std::filesystem::is_directory(c, ec)) return c.string();
  }
  // With no folder found, the first candidate is still returned, so the missing helpers can be
  // listed with full paths.
  return candidates.front().string();
}

}  // namespace

std::vector<std::string> missing_webview_helpers(const std::string& dir) {
  std::vector<std::string> missing;
  for (const char* name : kHelpers) {
    std::string path = dir + "/" + name;
    struct stat st;
    // stat() follows links; access() alone would accept a directory.
    bool ok = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
    if (!ok) missing.push_back(path);
  }
  return missing;
}

WebViewRuntime webview_runtime() {
  WebViewRuntime rt;
  rt.helper_dir = find_helper_dir();
  rt.missing = missing_webview_helpers(rt.helper_dir);
  rt.package = kPackage;
  return rt;
}

}  // namespace corvanta::os
