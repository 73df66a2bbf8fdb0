/*
 * Raises the program's visible toplevel windows through GTK, main windows first and their dialogs
 * after, handing each the caller's activation token if there is one.
 */
#include <gtk/gtk.h>

#include <vector>

#include "host/window_present.h"

namespace qorva {

void present_own_windows(const std::string& activation_token) {
  std::vector<GtkWindow*> mains, dialogs;
  GList* all = gtk_window_list_toplevels();
  for (GList* item = all; item; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    // Popups (menus, tooltips, the page's drop-downs) are no windows to bring forward.
    if (gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL ||
        !gtk_widget_get_visible(GTK_WIDGET(window))) {
      continue;
    }
    (gtk_window_get_transient_for(window) ? dialogs : mains).push_back(window);
  }
  // Frees only the list's nodes; the windows in it still belong to GTK.
  g_list_free(all);
  // Transient windows are presented last, so a dialog is not raised before its parent.
  mains.insert(mains.end(), dialogs.begin(), dialogs.end());
  for (GtkWindow* window : mains) {
    if (!activation_token.empty()) gtk_window_set_startup_id(window, activation_token.c_str());
    gtk_window_present(window);
  }
}

}  // namespace qorva
