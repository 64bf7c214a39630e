// The thread event that carries the server's status to the main window.
#include "gui/ServerStatusEvent.h"

#include <wx/translation.h>

void PostServerStatus(wxEvtHandler* target, int code, long value, const wxString& text) {
  auto* event = new wxThreadEvent(wxEVT_THREAD, ID_SERVER_STATUS_EVENT);
  event->SetInt(code);
  event->SetExtraLong(value);
  event->SetString(text);
  wxQueueEvent(target, event);
}

wxString ListenFailureText(const wxString& port) {
  return wxString::Format(_(L"无法在端口%s上启动服务,端口可能已被其他程序占用。"), port);
}
