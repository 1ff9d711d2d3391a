#include "platform/shell/gtk/gtk_frontend.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "base/testing/testing.h"
#include "platform/os/desktop.h"

namespace fs = std::filesystem;
using namespace corvanta;
using namespace std::chrono_literals;

namespace {

std::string g_root;  // temporary home of the whole run

using testkit::read_file;

// Runs `fn` on the front's main thread and returns its value (T{} when the loop does not
// answer within a minute).
template <class T>
T on_main(shell::Frontend& fe, std::function<T()> fn) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  fe.run_on_main([p, fn] { p->set_value(fn()); });
  if (f.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the main loop did not answer";
    return T{};
  }
  return f.get();
}

template <class Pred>
bool eventually(Pred pred) {
  return testkit::eventually(std::move(pred), 60s, 50ms);
}

GtkWindow* find_toplevel(const std::function<bool(GtkWindow*)>& match) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = all; it && !found; it = it->next) {
    auto* w = GTK_WINDOW(it->data);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && match(w)) found = w;
  }
  g_list_free(all);
  return found;
}

GtkWindow* main_window() {
  return find_toplevel([](GtkWindow* w) { return GTK_IS_BIN(w) && WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w))); });
}

WebKitWebView* main_view() {
  GtkWindow* w = main_window();
  return w ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w))) : nullptr;
}

// Answers the first visible dialog of a kind with `response` until it goes away: a file
// chooser may ignore an early answer while it is still loading its folder.
void answer_dialog(shell::Frontend& fe, GType type, gint response, std::function<void(GtkWindow*)> before = {}) {
  bool seen = false;
  bool answered = eventually([&] {
    return on_main<bool>(fe, [&] {
      GtkWindow* d = find_toplevel([&](GtkWindow* w) { return G_TYPE_CHECK_INSTANCE_TYPE(w, type); });
      if (!d) return seen;
      if (!seen && before) before(d);
      seen = true;
      gtk_dialog_response(GTK_DIALOG(d), response);
      return false;
    });
  });
  ASSERT_TRUE(answered);
}

const char* kPage = R"(<html><head><title>loading</title></head><body>
<a id="l" target="_blank" href="http://127.0.0.1:18999/link?a=1&b=2">x</a>
<script>
window.open("http://127.0.0.1:18999/open");
document.getElementById("l").click();
document.title = "ready";
</script></body></html>)";

std::string data_url(const std::string& html) {
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(html.data()), html.size());
  std::string url = std::string("data:text/html;base64,") + b64;
  g_free(b64);
  return url;
}

}  // namespace

TEST(GtkFrontend, WindowPageLinksDialogsAndQuitFromAnotherThread) {
  auto fe = shell::make_gtk_frontend();
  shell::WindowOptions opts;
  opts.width = 900;
  opts.height = 600;
  const std::string log = g_root + "/bin/opened.log";

  auto steps = [&] {
    // The window carries the title and size, and the page has run.
    ASSERT_TRUE(eventually([&] {
      return on_main<bool>(*fe, [] {
        WebKitWebView* v = main_view();
        const char* t = v ? webkit_web_view_get_title(v) : nullptr;
        return t && std::string(t) == "ready";
      });
    }));
    on_main<bool>(*fe, [] {
      GtkWindow* w = main_window();
      EXPECT_STREQ(gtk_window_get_title(w), "Corvanta v2.0");
      int width = 0, height = 0;
      gtk_window_get_default_size(w, &width, &height);
      EXPECT_EQ(width, 900);
      EXPECT_EQ(height, 600);
      GdkRGBA bg;
      webkit_web_view_get_background_color(main_view(), &bg);
      EXPECT_NEAR(bg.red * 255, 6, 1e-6);
      EXPECT_NEAR(bg.green * 255, 7, 1e-6);
      EXPECT_NEAR(bg.blue * 255, 15, 1e-6);
      EXPECT_NEAR(bg.alpha, 1.0, 1e-6);
      WebKitSettings* s = webkit_web_view_get_settings(main_view());
      EXPECT_FALSE(webkit_settings_get_media_playback_requires_user_gesture(s));
      return true;
    });

    // Both ways of opening a new window ended in the system browser, not in a window.
    EXPECT_TRUE(eventually([&] {
      std::string got = read_file(log);
      return got.find("http://127.0.0.1:18999/open\n") != std::string::npos &&
             got.find("http://127.0.0.1:18999/link?a=1&b=2\n") != std::string::npos;
    })) << read_file(log);
    on_main<bool>(*fe, [] {
      GList* all = gtk_window_list_toplevels();
      int visible = 0;
      for (GList* it = all; it; it = it->next) visible += gtk_widget_get_visible(GTK_WIDGET(it->data)) ? 1 : 0;
      g_list_free(all);
      EXPECT_EQ(visible, 1);
      return true;
    });

    // A message box asked for from a worker thread waits for the user's button.
    auto box = std::async(std::launch::async, [&] {
      shell::DialogOptions d;
      d.title = "确认";
      d.message = "继续吗？";
      d.buttons = {"继续", "取消"};
      return fe->message_box(shell::MessageKind::Question, d);
    });
    answer_dialog(*fe, GTK_TYPE_MESSAGE_DIALOG, 1);
    auto chosen = box.get();
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, "取消");

    // A save dialog starts in the given folder with the given name.
    fs::create_directories(g_root + "/out");
    auto save = std::async(std::launch::async, [&] {
      shell::DialogOptions d;
      d.default_path = g_root + "/out/成片 1.mp4";
      d.filters = {{"视频文件", "*.mp4; *.mov"}};
      return fe->save_file(d);
    });
    answer_dialog(*fe, GTK_TYPE_FILE_CHOOSER_DIALOG, GTK_RESPONSE_ACCEPT, [&](GtkWindow* d) {
      gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(d));
      EXPECT_STREQ(name, "成片 1.mp4");
      g_free(name);
      GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(d));
      ASSERT_NE(filter, nullptr);
      EXPECT_STREQ(gtk_file_filter_get_name(filter), "视频文件");
    });
    auto saved = save.get();
    ASSERT_TRUE(saved.has_value());
    ASSERT_TRUE(saved->has_value());
    EXPECT_EQ(**saved, g_root + "/out/成片 1.mp4");

    // Cancelling an open dialog answers nothing.
    auto open = std::async(std::launch::async, [&] { return fe->open_files({}); });
    answer_dialog(*fe, GTK_TYPE_FILE_CHOOSER_DIALOG, GTK_RESPONSE_CANCEL);
    auto opened = open.get();
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->empty());
  };
  std::thread controller([&] {
    steps();
    fe->quit();  // also after a failed step, so the test ends
  });

  auto r = fe->run(data_url(kPage), opts);
  controller.join();
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(main_window(), nullptr);

  // With the loop gone a dialog from another thread fails at once instead of hanging.
  auto late = std::async(std::launch::async, [&] { return fe->message_box(shell::MessageKind::Info, {}); });
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(late.get().has_value());
}

TEST(GtkFrontend, QuitBeforeRunOpensNoWindow) {
  auto fe = shell::make_gtk_frontend();
  std::thread([&] { fe->quit(); }).join();
  bool saw_window = false;
  fe->run_on_main([&] { saw_window = main_window() != nullptr; });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(fe->run("about:blank", {}).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Let the queued callbacks run: none of them finds a window.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(saw_window);
  EXPECT_EQ(main_window(), nullptr);
}

TEST(GtkFrontend, ClosingTheWindowEndsTheLoop) {
  auto fe = shell::make_gtk_frontend();
  fe->run_on_main([] { gtk_window_close(main_window()); });
  EXPECT_TRUE(fe->run("about:blank", {}).has_value());
}

TEST(GtkFrontend, NumbersStayLocaleIndependent) {
  ASSERT_TRUE(os::gui_init());
  // The environment names C.UTF-8 for everything; only the character set was taken.
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C.UTF-8");
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a timed-out run still shows how far it got
  // Nothing of this run may land in the real home folder; GLib reads these once.
  testkit::IsolatedHome home("gtk-frontend");
  g_root = home.root().string();
  ::unsetenv("LC_ALL");
  // The file chooser stores its state in GSettings; keep it in memory, off any session bus.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("LANG", "C.UTF-8", 1);
  ::setenv("LC_NUMERIC", "C.UTF-8", 1);
  // The system browser is a stand-in that writes down what it was asked to open.
  testkit::write_file(g_root + "/bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + g_root + "/bin/opened.log'\n",
                      0755);
  ::setenv("PATH", (g_root + "/bin:" + std::getenv("PATH")).c_str(), 1);
  return RUN_ALL_TESTS();
}
