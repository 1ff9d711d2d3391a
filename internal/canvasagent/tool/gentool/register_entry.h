// How the files that list the generation tools turn a tool object's handler into a registry
// entry. The tools are listed in three files so that none compiles every tool's formats.
#pragma once

#include <memory>
#include <vector>

#include "agent/tool/functool/functool.h"
#include "internal/canvasagent/tool/gentool/common.h"

namespace corvanta::gentools::detail {

template <class T, class In, class Out>
canvastools::Entry entry(const std::shared_ptr<T>& t, const char* name, const char* display, const char* desc,
                         Result<Out> (T::*handler)(const Context&, In)) {
  auto tool = agent::tool::functool::MustNew<In, Out>(
      {name, desc, ""},
      [t, handler](const Context& ctx, In in) -> Result<Out> { return ((*t).*handler)(ctx, std::move(in)); });
  return GenEntry(tool, display);
}

// The image tools, then the video, ASR and TTS tools, in the order the model is offered them.
std::vector<canvastools::Entry> imageEntries(std::shared_ptr<canvas::Store> store,
                                             std::shared_ptr<apiclient::Client> client);
std::vector<canvastools::Entry> mediaEntries(std::shared_ptr<canvas::Store> store,
                                             std::shared_ptr<apiclient::Client> client);

}  // namespace corvanta::gentools::detail
