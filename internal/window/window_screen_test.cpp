#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

#include "base/testing/testing.h"
#include "internal/window/window.h"

using namespace corvanta;

// Run on a 3840 × 2160 virtual screen with GDK_SCALE=2: GDK reports 1920 × 1080 logical
// pixels at scale 2, and the window still gets 85 % × 90 % of the screen.
TEST(WindowScreen, DeviceSizeAndScaleGiveTheWindowSize) {
  auto info = window::GetScreenInfo();
  EXPECT_EQ(info.width, 3840);
  EXPECT_EQ(info.height, 2160);
  EXPECT_EQ(info.dpi_scale, 2.0);
  EXPECT_EQ(info.scaled_width, 7680);
  EXPECT_EQ(info.scaled_height, 4320);
  auto size = window::CalculateWindowSize(info.width, info.height, info.dpi_scale);
  EXPECT_EQ(size.width, 1632);
  EXPECT_EQ(size.height, 972);
}

TEST(WindowScreen, ErrorBoxIsAModalErrorDialogThatWaitsForOk) {
  struct Seen {
    std::string title, text;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    bool modal = false;
  } seen;
  // Answers the box from inside its own loop, the way a user's click would.
  g_timeout_add(
      200,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Seen*>(data);
        GList* all = gtk_window_list_toplevels();
        GtkWidget* box = nullptr;
        for (GList* it = all; it; it = it->next)
          if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
            box = GTK_WIDGET(it->data);
        g_list_free(all);
        if (!box) return G_SOURCE_CONTINUE;
        s->title = gtk_window_get_title(GTK_WINDOW(box));
        gchar* text = nullptr;
        g_object_get(box, "text", &text, "message-type", &s->type, nullptr);
        s->text = text ? text : "";
        g_free(text);
        s->modal = gtk_window_get_modal(GTK_WINDOW(box));
        gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
        return G_SOURCE_REMOVE;
      },
      &seen);
  window::ShowErrorMessageBox("缺少运行组件", "请安装 libwebkit2gtk-4.1-0");
  EXPECT_EQ(seen.title, "缺少运行组件");
  EXPECT_EQ(seen.text, "请安装 libwebkit2gtk-4.1-0");
  EXPECT_EQ(seen.type, GTK_MESSAGE_ERROR);
  EXPECT_TRUE(seen.modal);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Nothing GTK keeps lands in the real home folder.
  testkit::IsolatedHome home("window-screen");
  return RUN_ALL_TESTS();
}
