/*
 * Runs the UI in a GTK window with a WebKit view and brings work from other threads onto the GTK
 * thread. run() builds the window, publishes it in Shared and iterates the main loop. Dialog
 * requests go through call_on_main(), which queues a Task and blocks until the loop has run it or
 * run() abandons it on the way out. quit() and run_on_main() post idle callbacks and do not wait,
 * while notify() works on the caller's thread under a lock of its own.
 */
#include "platform/shell/gtk/gtk_frontend.h"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/gofmt.h"
#include "base/guard.h"
#include "base/log.h"
#include "platform/os/desktop.h"
#include "platform/os/open.h"

namespace corvanta::shell {
namespace {

constexpr const char* kGuardTag = "shell";

// A call handed to the main thread; abandoned when the loop ends before it ran.
struct Task {
  virtual ~Task() = default;
  virtual void run() = 0;
  virtual void abandon() = 0;
};

template <class R>
struct TaskOf final : Task {
  std::function<R()> fn;
  std::promise<R> promise;
  // An exception from fn travels through the promise to the waiting thread, instead of unwinding
  // through GLib's C frames.
  void run() override {
    try {
      promise.set_value(fn());
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }
  // The waiting caller gets an ordinary error result, so R must be constructible from fail().
  void abandon() override { promise.set_value(R(fail(Error("窗口已关闭")))); }
};

// What the main loop's callbacks share with the front; kept alive by every callback.
struct Shared {
  // Guards all the fields below. It is not recursive, so it must be free whenever a dialog runs or
  // the window is destroyed: on_window_destroy() and parent() both lock it.
  std::mutex mu;
  GMainLoop* loop = nullptr;  // while run() runs
  // Null before run() publishes the window and again once the window is destroyed.
  GtkWindow* window = nullptr;
  bool running = false;
  // Set by quit() and never cleared, so a later run() on the same front returns without opening a
  // window.
  bool quit_requested = false;
  // Tasks that are queued but not yet started. Whoever takes a task out of this set settles its
  // promise, which keeps that to exactly once.
  std::set<std::shared_ptr<Task>> pending;
};

struct Dispatch {
  std::shared_ptr<Shared> shared;
  std::shared_ptr<Task> task;
};

gboolean dispatch_task(gpointer data) {
  auto* d = static_cast<Dispatch*>(data);
  bool mine;
  {
    std::lock_guard lk(d->shared->mu);
    // Erasing claims the task. If run() has already swapped the set out, nothing is erased and the
    // abandoned task is skipped here.
    mine = d->shared->pending.erase(d->task) > 0;
  }
  // Runs with the lock released, because the dialog functions lock the same mutex through
  // parent().
  if (mine) d->task->run();
  return G_SOURCE_REMOVE;
}

// Runs `fn` on the main thread and waits for its result; runs it at once when already there.
template <class R>
R call_on_main(const std::shared_ptr<Shared>& shared, std::function<R()> fn) {
  // Queueing from the GUI thread would deadlock: it would block in get() while being the only
  // thread able to run the task.
  if (os::on_gui_thread()) return fn();
  auto task = std::make_shared<TaskOf<R>>();
  task->fn = std::move(fn);
  auto result = task->promise.get_future();
  {
    std::lock_guard lk(shared->mu);
    // The check and the insert share one lock with the end of run(), which clears running and
    // takes the pending set in one step. A task is therefore either refused here or later run or
    // abandoned; it cannot slip in between and leave its caller waiting.
    if (!shared->running) return R(fail(Error("窗口未打开")));
    shared->pending.insert(task);
  }
  // The null context is GLib's default one, which the main loop iterates. The last argument frees
  // the Dispatch record when the source is removed, whether or not its callback ran.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, dispatch_task, new Dispatch{shared, task},
                             [](gpointer p) { delete static_cast<Dispatch*>(p); });
  return result.get();
}

// Outside links leave the window: the system browser opens them. The opener may wait for
// the browser, so it runs beside the main loop.
void open_outside(const char* uri) {
  // The text is copied because the request owns the URI, and the thread may still need it after
  // the signal handler has returned.
  std::string url = uri ? uri : "";
  std::thread([url] {
    guard::run(kGuardTag, [&] {
      if (auto r = os::open_url(url); !r) log::warn("[窗口] 打开外部链接失败: %v", r.error());
    });
  }).detach();
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  open_outside(webkit_uri_request_get_uri(request));
  return nullptr;  // no window of our own
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves other decisions, such as navigation inside the view, to WebKit's default
  // handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  open_outside(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  // Ignoring the decision stops WebKit from going on to create a window, so on_create() does not
  // open the same link a second time.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Reached when the user closes the window and also when run() destroys it. Clearing the pointer
// tells run() that nothing is left to destroy and gives later dialogs no parent. The raw Shared
// pointer stays valid because the window never outlives run().
void on_window_destroy(GtkWidget*, gpointer data) {
  auto* shared = static_cast<Shared*>(data);
  std::lock_guard lk(shared->mu);
  shared->window = nullptr;
  if (shared->loop) g_main_loop_quit(shared->loop);
}

gboolean on_quit(gpointer data) {
  auto* shared = static_cast<std::shared_ptr<Shared>*>(data)->get();
  std::lock_guard lk(shared->mu);
  // The loop is null when quit() came before the window opened or after it closed; the callback
  // then does nothing.
  if (shared->loop) g_main_loop_quit(shared->loop);
  return G_SOURCE_REMOVE;
}

gboolean on_run_fn(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  guard::run(kGuardTag, *fn);
  return G_SOURCE_REMOVE;
}

// Maps 0..255 to 0..1 and clamps first: 6 gives about 0.0235, while 300 gives 1.0.
double channel(int v) { return std::clamp(v, 0, 255) / 255.0; }

void set_window_background(GtkWidget* window, const WindowOptions& o) {
  // The default options give rgba(6,7,15,1.000): CSS takes the colours as 0..255 but alpha as
  // 0..1, so only alpha goes through channel().
  std::string css = sprintf("window { background-color: rgba(%d,%d,%d,%.3f); }", std::clamp(o.red, 0, 255),
                            std::clamp(o.green, 0, 255), std::clamp(o.blue, 0, 255), channel(o.alpha));
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference to the provider.
  g_object_unref(provider);
}

// The web view's own storage (local storage of the UI, caches) goes into sub-folders of
// the program's data and cache folders, apart from the program's own files.
WebKitWebContext* make_web_context() {
  // The folder name falls back to "webview" when no program name is set.
  const char* name = g_get_prgname() ? g_get_prgname() : "webview";
  gchar* data = g_build_filename(g_get_user_data_dir(), name, "webview", nullptr);
  gchar* cache = g_build_filename(g_get_user_cache_dir(), name, "webview", nullptr);
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory", cache, nullptr);
  g_free(data);
  g_free(cache);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The context keeps the manager alive from here on. The context's own reference passes to the
  // caller, and run() releases it.
  g_object_unref(manager);
  return context;
}

WebKitWebView* make_web_view(WebKitWebContext* context, const WindowOptions& o) {
  WebKitSettings* settings = webkit_settings_new();
  // Media may start without a user gesture.
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  // window.open never makes a window here (it goes to the browser), so it need not wait
  // for a gesture either; a click handler that awaits first would otherwise be blocked.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // The web context and the policies can only be given at construction, hence g_object_new()
  // instead of setters. The view comes back with a floating reference, which gtk_container_add()
  // in run() takes over.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                            "website-policies", policies, nullptr));
  g_object_unref(settings);
  g_object_unref(policies);
  GdkRGBA bg{channel(o.red), channel(o.green), channel(o.blue), channel(o.alpha)};
  webkit_web_view_set_background_color(view, &bg);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  return view;
}

// "视频文件" with "*.mp4;*.MOV": GTK matches patterns case-sensitively, while users name
// files either way, so every letter matches both cases.
std::string any_case(const std::string& pattern) {
  // "*.mp4" becomes "*.[mM][pP]4". Letters already inside brackets are copied as they are, since a
  // nested bracket would break the character class.
  std::string out;
  int brackets = 0;
  for (char c : pattern) {
    if (c == '[') ++brackets;
    if (c == ']' && brackets > 0) --brackets;
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter && brackets == 0) {
      // ASCII letters differ between cases only in bit 0x20: setting it turns 'M' into 'm',
      // clearing it turns 'm' into 'M'.
      char lo = static_cast<char>(c | 0x20), up = static_cast<char>(c & ~0x20);
      out += '[';
      out += lo;
      out += up;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& one : f.patterns()) gtk_file_filter_add_pattern(filter, any_case(one).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// An existing folder is opened as it is. For "/v/a.mp4" the chooser starts in /v if that exists,
// and a save dialog also proposes "a.mp4". A bare "a.mp4" sets only the proposed name, because its
// directory part would be the relative ".".
void set_start(GtkFileChooser* chooser, GtkFileChooserAction action, const std::string& path) {
  if (path.empty()) return;
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  gchar* dir = g_path_get_dirname(path.c_str());
  gchar* base = g_path_get_basename(path.c_str());
  if (g_path_is_absolute(path.c_str()) && g_file_test(dir, G_FILE_TEST_IS_DIR))
    gtk_file_chooser_set_current_folder(chooser, dir);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_current_name(chooser, base);
  g_free(dir);
  g_free(base);
}

std::vector<std::string> run_file_dialog(GtkWindow* parent, GtkFileChooserAction action, const DialogOptions& o,
                                         bool multiple) {
  std::string title = o.title;
  if (title.empty()) {
    title = action == GTK_FILE_CHOOSER_ACTION_SAVE            ? "保存文件"
            : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "选择文件夹"
                                                              : "打开文件";
  }
  // The two null labels select GTK's default button texts.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (action != GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) add_filters(chooser, o.filters);
  set_start(chooser, action, o.default_path);

  std::vector<std::string> paths;
  // Any response other than accept leaves the list empty, which callers read as cancelled.
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    // The caller owns both the list and each name in it, so the strings are freed one by one and
    // the list cells afterwards.
    for (GSList* it = files; it; it = it->next) {
      paths.emplace_back(static_cast<const char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
  }
  g_object_unref(dialog);
  return paths;
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Info:
      return GTK_MESSAGE_INFO;
    case MessageKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::Question:
      return GTK_MESSAGE_QUESTION;
  }
  // Reached only by a value outside the enum.
  return GTK_MESSAGE_OTHER;
}

class GtkFrontend final : public Frontend {
 public:
  Result<void> run(const std::string& start_url, const WindowOptions& o) override {
    if (!os::gui_init()) return fail(Error("无法打开图形显示"));
    if (!os::on_gui_thread()) return fail(Error("窗口只能在主线程中运行"));
    {
      std::lock_guard lk(shared_->mu);
      if (shared_->running) return fail(Error("窗口已在运行"));
      // Asked to quit before the window opened: open none.
      if (shared_->quit_requested) return {};
    }

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
    // GTK reads -1 as "no default size" and rejects lower values, so both sides are raised to at
    // least 1.
    gtk_window_set_default_size(GTK_WINDOW(window), std::max(1, o.width), std::max(1, o.height));
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    set_window_background(window, o);
    WebKitWebContext* context = make_web_context();
    WebKitWebView* view = make_web_view(context, o);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), shared_.get());

    {
      std::lock_guard lk(shared_->mu);
      // Once this block is done, dialog calls from other threads are accepted; they wait in the
      // queue until the loop starts.
      shared_->loop = loop;
      shared_->window = GTK_WINDOW(window);
      shared_->running = true;
    }
    webkit_web_view_load_uri(view, start_url.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    // A quit() from here on leaves its callback in the loop, which then ends at once.
    g_main_loop_run(loop);

    std::set<std::shared_ptr<Task>> abandoned;
    GtkWindow* still_open;
    {
      std::lock_guard lk(shared_->mu);
      shared_->running = false;
      shared_->loop = nullptr;
      // Taking the whole set makes any dispatch_task() callback still queued find its task gone
      // and skip it.
      abandoned.swap(shared_->pending);
      still_open = shared_->window;
    }
    for (const auto& t : abandoned) t->abandon();
    // Must happen outside the lock, since destroying the window calls on_window_destroy(), which
    // takes it. The loop pointer is already null, so that handler only clears the window.
    if (still_open) gtk_widget_destroy(GTK_WIDGET(still_open));
    // Let the window and the web view's processes wind down before returning.
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    g_object_unref(context);
    g_main_loop_unref(loop);
    return {};
  }

  void quit() override {
    {
      std::lock_guard lk(shared_->mu);
      // Set before the callback is queued, so a run() that has not yet opened its window sees the
      // flag, and one already in its loop is ended by the callback.
      shared_->quit_requested = true;
    }
    // Quitting from inside the loop's own thread keeps the loop and its state consistent.
    g_idle_add_full(G_PRIORITY_HIGH, on_quit, new std::shared_ptr<Shared>(shared_),
                    [](gpointer p) { delete static_cast<std::shared_ptr<Shared>*>(p); });
  }

  // Always deferred, even when called on the main thread. There is no check for an open window:
  // without a running loop, the callback waits until something iterates the default context.
  void run_on_main(std::function<void()> fn) override {
    g_idle_add_full(G_PRIORITY_DEFAULT, on_run_fn, new std::function<void()>(std::move(fn)),
                    [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  Result<std::optional<std::string>> open_file(const DialogOptions& o) override {
    return single(GTK_FILE_CHOOSER_ACTION_OPEN, o);
  }

  Result<std::vector<std::string>> open_files(const DialogOptions& o) override {
    auto shared = shared_;
    return call_on_main<Result<std::vector<std::string>>>(shared, [shared, o]() -> Result<std::vector<std::string>> {
      return run_file_dialog(parent(*shared), GTK_FILE_CHOOSER_ACTION_OPEN, o, true);
    });
  }

  Result<std::optional<std::string>> save_file(const DialogOptions& o) override {
    return single(GTK_FILE_CHOOSER_ACTION_SAVE, o);
  }

  Result<std::optional<std::string>> choose_folder(const DialogOptions& o) override {
    return single(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, o);
  }

  Result<std::vector<std::string>> choose_folders(const DialogOptions& o) override {
    auto shared = shared_;
    return call_on_main<Result<std::vector<std::string>>>(shared, [shared, o]() -> Result<std::vector<std::string>> {
      return run_file_dialog(parent(*shared), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, o, true);
    });
  }

  Result<std::string> message_box(MessageKind kind, const DialogOptions& o) override {
    auto shared = shared_;
    return call_on_main<Result<std::string>>(shared, [shared, kind, o]() -> Result<std::string> {
      std::vector<std::string> buttons = o.buttons;
      if (buttons.empty())
        buttons =
            kind == MessageKind::Question ? std::vector<std::string>{"是", "否"} : std::vector<std::string>{"确定"};
      // The message is passed as an argument to "%s", so a percent sign in it is shown literally.
      GtkWidget* dialog =
          gtk_message_dialog_new(parent(*shared), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                 message_type(kind), GTK_BUTTONS_NONE, "%s", o.message.c_str());
      if (!o.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), o.title.c_str());
      // Each button's index is its response id: with {"继续", "取消"}, pressing the second returns 1
      // and so "取消". GTK's own responses, such as closing the dialog, are negative and fall
      // through to the empty string.
      for (size_t i = 0; i < buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<gint>(i));
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
      gint response = gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      if (response >= 0 && static_cast<size_t>(response) < buttons.size()) return buttons[response];
      return std::string();
    });
  }

  // The notification's id has no counterpart on this desktop: each notice stands alone.
  Result<void> notify(const NotificationOptions& note) override {
    static std::once_flag once;
    static bool ready = false;
    // Initialised once per process and shared by all fronts. A failure is remembered, so later
    // calls report it without trying again.
    std::call_once(once, [] { ready = notify_init("Corvanta"); });
    if (!ready) return fail(Error("发送桌面通知失败: 通知服务不可用"));
    // Calls arrive here on any thread, without call_on_main(), so notifications are sent one at a
    // time.
    std::lock_guard lk(notify_mu_);
    NotifyNotification* n = notify_notification_new(note.title.c_str(), note.body.c_str(), nullptr);
    GError* error = nullptr;
    gboolean shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) {
      // The text is copied before g_clear_error() frees the message.
      std::string why = error ? error->message : "未知错误";
      g_clear_error(&error);
      return fail(sprintf("发送桌面通知失败: %s", why));
    }
    return {};
  }

 private:
  // Holds the lock just for the read: the dialog that follows runs a nested main loop, in which
  // the window may be destroyed and its handler needs the lock.
  static GtkWindow* parent(Shared& shared) {
    std::lock_guard lk(shared.mu);
    return shared.window;
  }

  Result<std::optional<std::string>> single(GtkFileChooserAction action, const DialogOptions& o) {
    auto shared = shared_;
    return call_on_main<Result<std::optional<std::string>>>(
        shared, [shared, action, o]() -> Result<std::optional<std::string>> {
          auto paths = run_file_dialog(parent(*shared), action, o, false);
          // With multiple selection off there is at most one path, and none means the user
          // cancelled. That is a successful empty result, unlike the error given when no window is
          // open.
          if (paths.empty()) return std::nullopt;
          return paths.front();
        });
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::mutex notify_mu_;
};

}  // namespace

std::unique_ptr<Frontend> make_gtk_frontend() { return std::make_unique<GtkFrontend>(); }

}  // namespace corvanta::shell
