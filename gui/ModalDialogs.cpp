// Ending the modal dialogs that are open, whoever opened them.
#include "gui/ModalDialogs.h"

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/toplevel.h>

#include <algorithm>
#include <vector>

#include <dlfcn.h>

namespace {

// GTK is loaded with the toolkit; the few calls needed are looked up rather
// than compiled against, so that no GTK headers are needed.
struct Gtk {
  using list_toplevels_fn = void* (*)();
  using list_free_fn = void (*)(void*);
  using get_type_fn = unsigned long (*)();
  using is_a_fn = int (*)(void*, unsigned long);
  using get_modal_fn = int (*)(void*);
  using is_visible_fn = int (*)(void*);
  using response_fn = void (*)(void*, int);

  list_toplevels_fn list_toplevels = lookup<list_toplevels_fn>("gtk_window_list_toplevels");
  list_free_fn list_free = lookup<list_free_fn>("g_list_free");
  get_type_fn dialog_type = lookup<get_type_fn>("gtk_dialog_get_type");
  is_a_fn is_a = lookup<is_a_fn>("g_type_check_instance_is_a");
  get_modal_fn get_modal = lookup<get_modal_fn>("gtk_window_get_modal");
  is_visible_fn is_visible = lookup<is_visible_fn>("gtk_widget_get_visible");
  response_fn response = lookup<response_fn>("gtk_dialog_response");

  template <class F>
  static F lookup(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
  }
  bool ok() const {
    return list_toplevels && list_free && dialog_type && is_a && get_modal && is_visible &&
           response;
  }
};

// GList as GLib lays it out.
struct List {
  void* data;
  List* next;
  List* prev;
};

// What GTK answers for a dialog closed by its window's close box.
constexpr int kGtkResponseDeleteEvent = -4;

// Calls `visit` with each native modal dialog still on the screen.
template <class Visit>
void ForEachNativeModalDialog(Visit visit) {
  static const Gtk gtk;
  if (!gtk.ok())
    return;
  auto* toplevels = static_cast<List*>(gtk.list_toplevels());
  const unsigned long dialogType = gtk.dialog_type();
  for (List* item = toplevels; item; item = item->next)
    if (gtk.is_a(item->data, dialogType) && gtk.get_modal(item->data) &&
        gtk.is_visible(item->data))
      visit(gtk, item->data);
  gtk.list_free(toplevels);
}

} // namespace

bool ModalDialogRunning() {
  const wxEventLoopBase* active = wxEventLoopBase::GetActive();
  if (active && (!wxTheApp || active != wxTheApp->GetMainLoop()))
    return true;
  // A native one runs GTK's loop, not one of the toolkit's, and stays on the
  // screen until that loop has returned.
  bool found = false;
  ForEachNativeModalDialog([&](const Gtk&, void*) { found = true; });
  return found;
}

void EndOpenModalDialogs() {
  // The toolkit's own dialogs run a loop that EndModal ends.
  std::vector<void*> ended;
  for (wxWindow* window : wxTopLevelWindows)
    if (auto* dialog = dynamic_cast<wxDialog*>(window))
      if (dialog->IsModal()) {
        ended.push_back(dialog->GetHandle());
        dialog->EndModal(wxID_CANCEL);
      }

  // Native ones (message boxes) run gtk_dialog_run, which only a response
  // ends. The native widget of a dialog ended above would end it twice.
  ForEachNativeModalDialog([&](const Gtk& gtk, void* widget) {
    if (std::find(ended.begin(), ended.end(), widget) == ended.end())
      gtk.response(widget, kGtkResponseDeleteEvent);
  });
}
