// WebWindow: one GTK window holding one WebKit web view, with a WebKit
// context of its own (website data under WindowSpec::data_dir, the app's
// scheme, the bridge). See gtk_shell.h for what the scheme and the bridge
// promise; main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "desktop/src/shell/shell.h"

namespace qvl::shell::gtk {

class GtkShell;

class WebWindow final : public Window {
 public:
  static Result<std::unique_ptr<WebWindow>> create(GtkShell& shell, WindowSpec shape);
  // Destroys the window if it still exists, without reporting it closed.
  ~WebWindow() override;

  const std::string& label() const override { return label_; }
  void show() override;
  void unminimize() override;
  void focus() override;
  void hide() override;
  bool visible() const override;
  void load(const std::string& url) override;
  std::string url() const override;
  void evaluate(const std::string& body, EvalDone done) override;
  void snapshot_png(std::function<void(Result<Bytes>)> done) override;
  void set_close_handler(CloseHandler handler) override { on_close_ = std::move(handler); }

  GtkWidget* widget() const { return window_; }

 private:
  WebWindow(GtkShell& shell, std::string label, NavigationHandler on_navigation);
  Status build(const WindowSpec& shape);

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer shell) noexcept;
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self) noexcept;
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) noexcept;
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) noexcept;
  static void on_destroy(GtkWidget*, gpointer self) noexcept;

  GtkShell& shell_;
  std::string label_;
  NavigationHandler on_navigation_;
  CloseHandler on_close_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWidget* window_ = nullptr;    // null once destroyed
  WebKitWebView* view_ = nullptr;  // owned by window_
};

}  // namespace qvl::shell::gtk
