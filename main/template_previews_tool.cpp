// corvanta-template-previews <templates root>: gives every frame template under the root a
// preview picture, made the way the editor makes one for a user's template (one frame in
// the headless browser, converted to WebP beside the HTML). The build runs it on the
// built-in templates it places beside the program, so the library and the post-production
// gallery show them with a picture like any other. A template that cannot be drawn (no
// browser on the building machine) is reported and left without one.
#include <cstdio>
#include <memory>
#include <string>

#include "core/services/posttemplate/posttemplate.h"
#include "internal/post/template/registry.h"

int main(int argc, char** argv) {
  using namespace corvanta;
  if (argc != 2) {
    std::fprintf(stderr, "usage: corvanta-template-previews <templates root>\n");
    return 2;
  }
  // The root is handed over as a writable root: its templates are drawn like a user's.
  services::posttemplate::Service svc(nullptr, post::tpl::NewRegistryWithRoots({}, argv[1]), "");
  int made = 0;
  for (const auto& t : svc.ListPostTemplates()) {
    auto r = svc.GeneratePostTemplatePreviewImage(t.id);
    if (!r) {
      std::fprintf(stderr, "corvanta-template-previews: %s: %s\n", t.id.c_str(), r.error().message().c_str());
      continue;
    }
    ++made;
  }
  std::printf("corvanta-template-previews: %d preview picture(s) in %s\n", made, argv[1]);
  return 0;
}
