// Descriptors of tools that the model's own service runs on its side. The framework never
// calls them; a model provider recognises each by its type and maps it to its protocol's
// server-side tool. Always passed by reference (a std::shared_ptr to the record).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/message/content.h"
#include "agent/tool/tool.h"

namespace agent::tool::hostedtool {

using message::Properties;

struct WebSearch : Tool {
  std::optional<Properties> AdditionalProperties;
  std::string Name() const override { return "web_search"; }
  std::string Description() const override { return "Searches the web."; }
};

struct CodeInterpreter : Tool {
  std::optional<Properties> AdditionalProperties;
  message::Contents Inputs;  // files named by HostedFileContent items go to the interpreter
  std::string Name() const override { return "code_interpreter"; }
  std::string Description() const override { return "Runs code in a sandbox of the model service."; }
};

struct FileSearch : Tool {
  std::optional<Properties> AdditionalProperties;
  message::Contents Inputs;        // HostedVectorStoreContent items name the stores to search
  int64_t MaximumResultCount = 0;  // 0: the service's own bound
  std::string Name() const override { return "file_search"; }
  std::string Description() const override { return "Searches files in vector stores."; }
};

// Whether a remote tool server's calls need approval, passed to the service unchanged.
using MCPApprovalMode = std::string;

struct MCPServer : Tool {
  std::optional<Properties> AdditionalProperties;
  std::string ServerName;
  std::string ServerDescription;
  std::string ServerAddress;
  std::string Authorization;  // a credential: never logged
  // None: every tool of the server may be used; an empty list that is there: none may.
  message::List<std::string> AllowedTools;
  std::optional<std::map<std::string, std::string>> Headers;  // none: no headers member
  MCPApprovalMode ApprovalMode;
  std::string Name() const override { return "mcp"; }
  std::string Description() const override { return "Tools of a remote tool server."; }
};

}  // namespace agent::tool::hostedtool
