// Pages and pictures of the maker's web site that the desktop links to: the home page behind
// "官方网站" and the customer-service QR picture behind "在线客服". The program is built with
// the site at devcloud's own address, so both answer here.
#include "devcloud/api/families.h"
#include "devcloud/png.h"

namespace corvanta::devcloud {

namespace hs = corvanta::httpserver;

namespace {

const char* const kHomePage = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Corvanta · AI 短视频创作工作台</title>
<style>
body { margin: 0; font-family: system-ui, 'Noto Sans CJK SC', 'Droid Sans Fallback', sans-serif; color: #171717; background: #f7f7fb; }
main { max-width: 720px; margin: 0 auto; padding: 48px 24px; }
h1 { font-size: 28px; margin: 0 0 8px; }
p { line-height: 1.7; color: #404040; }
ul { line-height: 1.9; }
.service { display: flex; gap: 20px; align-items: center; margin-top: 32px; padding: 16px; background: #fff; border-radius: 12px; }
.service img { width: 132px; height: 132px; }
</style>
</head>
<body>
<main>
<h1>Corvanta</h1>
<p>AI 辅助的短视频创作工作台：导入素材、智能解说、剪辑成片、后期包装，一站完成。</p>
<ul>
<li>素材管理：批量导入，自动解析画面与字幕</li>
<li>智能剪辑：生成解说文案、配音与成片</li>
<li>后期包装：字幕样式、框架模板与剪映草稿导出</li>
</ul>
<div class="service">
<img src="/customer-service-qr.png" alt="客服二维码">
<p>扫码添加在线客服，工作日 9:00–18:00 在线。</p>
</div>
</main>
</body>
</html>
)";

}  // namespace

void register_site(Router& r, State&) {
  r.get("/", [](hs::Request&) { return hs::Response::text(200, kHomePage, "text/html; charset=utf-8"); });
  r.get("/customer-service-qr.png", [](hs::Request&) {
    static const std::string png = customer_service_qr_png();
    hs::Response resp = hs::Response::text(200, png, "image/png");
    resp.headers.set("Cache-Control", "no-cache");
    return resp;
  });
}

}  // namespace corvanta::devcloud
