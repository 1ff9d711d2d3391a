// Pictures and pages of the maker's web site that the desktop shows.
#include "devcloud/api/families.h"
#include "devcloud/png.h"

namespace corvanta::devcloud {

namespace hs = corvanta::httpserver;

void register_site(Router& r, State&) {
  r.get("/customer-service-qr.png", [](hs::Request&) {
    static const std::string png = customer_service_qr_png();
    hs::Response resp = hs::Response::text(200, png, "image/png");
    resp.headers.set("Cache-Control", "no-cache");
    return resp;
  });
}

}  // namespace corvanta::devcloud
