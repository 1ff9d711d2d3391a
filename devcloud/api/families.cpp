/*
 * Passes one router and one shared State through twelve register functions in sequence, so a
 * single call sets up the endpoints.
 */
#include "devcloud/api/families.h"

namespace corvanta::devcloud {

void register_families(Router& r, State& s) {
  register_accounts(r, s);
  register_ws(r, s);
  register_site(r, s);
  register_results(r, s);
  register_uploads(r, s);
  register_clip(r, s);
  register_materials(r, s);
  register_generation(r, s);
  register_voices(r, s);
  register_catalog(r, s);
  register_commerce(r, s);
  register_models(r, s);
}

}  // namespace corvanta::devcloud
