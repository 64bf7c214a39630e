// The thread event that carries the server's status to the main window.
#pragma once

#include <wx/event.h>
#include <wx/string.h>

// Window id of every status event.
enum { ID_SERVER_STATUS_EVENT = 6000 };

// Queues a status event for `target`; safe from any thread, never blocks.
// `code` is 0 for the server thread's own messages, otherwise a tunnel action.
void PostServerStatus(wxEvtHandler* target, int code, long value, const wxString& text);
