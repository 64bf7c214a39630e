// The thread event that carries the server's status to the main window.
#pragma once

#include <wx/event.h>
#include <wx/string.h>

// Window id of every status event.
enum { ID_SERVER_STATUS_EVENT = 6000 };

// The value of a server thread's message (code 0) when the server has ended
// by a failure rather than by a stop.
enum { SERVER_STATUS_FAILED = -1 };

// What the user reads when the server cannot listen on `port`.
wxString ListenFailureText(const wxString& port);

// Queues a status event for `target`; safe from any thread, never blocks.
// `code` is 0 for the server thread's own messages, otherwise a tunnel action.
void PostServerStatus(wxEvtHandler* target, int code, long value, const wxString& text);
