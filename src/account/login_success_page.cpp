/*
 * Holds the fixed HTML page that the login callback sends to the browser once a sign-in is
 * committed. The page shows a centred card saying the sign-in succeeded and the page may be
 * closed.
 */
#include "account/login_callback.h"

namespace account {

std::string_view login_success_page() {
  static constexpr std::string_view kPage = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Tavo Rizo 登录成功</title>
<style>
html, body { height: 100%; margin: 0; }
body {
  display: flex; align-items: center; justify-content: center;
  background: #f3f7f6; color: #173235;
  font: 15px -apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif;
}
.card {
  padding: 36px 42px; background: #fff; border: 1px solid #dce6e3; border-radius: 20px;
  box-shadow: 0 12px 32px rgba(23, 50, 53, 0.08); text-align: center;
}
h1 { margin: 0 0 10px; font-size: 22px; }
p { margin: 0; color: #758385; }
</style>
</head>
<body>
<div class="card">
<h1>登录成功</h1>
<p>已连接 Tavo Rizo，现在可以关闭此页面。</p>
</div>
</body>
</html>
)";
  // A static constexpr view of a literal, so the returned view stays valid for the whole run.
  return kPage;
}

}  // namespace account
