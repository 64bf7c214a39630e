// The "scan with a phone" window: the share's addresses as text, a copy
// button each, and QR codes a phone camera can read off the screen.
#pragma once

#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/string.h>

#include <vector>

class wxButton;
class wxSizer;
class wxStaticBitmap;
class wxStaticText;
class wxTextCtrl;

// What the window shows; an empty local address means the service is stopped.
struct ShareState {
  wxString localUrl;
  wxString externalUrl;
  // The running service asks visitors for a password.
  bool passwordNeeded = false;
  // The running service takes uploads from visitors.
  bool uploadsAllowed = false;
  // Every address of the local network that reaches the running service.
  std::vector<wxString> lanUrls;

  bool operator==(const ShareState& other) const {
    return localUrl == other.localUrl && externalUrl == other.externalUrl &&
           passwordNeeded == other.passwordNeeded && uploadsAllowed == other.uploadsAllowed &&
           lanUrls == other.lanUrls;
  }
  bool operator!=(const ShareState& other) const { return !(*this == other); }
};

class QrWindow : public wxDialog {
public:
  explicit QrWindow(wxWindow* parent);

  // Shows `state`; cheap when nothing changed.
  void ShowState(const ShareState& state);
  const ShareState& State() const { return m_state; }

  // The address visitors on the network use for a server listening on
  // `listenAddress`:`port`. A wildcard address is reached through
  // `hostAddress` (the machine's own); a specific one only through itself.
  static wxString ShareUrl(const std::string& listenAddress, unsigned short port,
                           const wxString& hostAddress);

  // `text` as a black-on-white QR code with a quiet zone of four modules,
  // each module `modulePixels` square; an invalid image when it cannot be
  // encoded.
  static wxImage QrImage(const wxString& text, int modulePixels);

  // Puts `text` on the clipboard; nothing when the clipboard cannot be had.
  static void CopyToClipboard(const wxString& text);

  // Controls the tests reach.
  wxStaticText* m_statusText;
  wxStaticText* m_passwordText;
  wxTextCtrl* m_localUrlText;
  wxButton* m_localCopyButton;
  wxTextCtrl* m_externalUrlText;
  wxButton* m_externalCopyButton;

private:
  // One address: a column with its heading, its code, its text and a copy button.
  struct Column {
    wxSizer* sizer = nullptr;
    wxStaticBitmap* code = nullptr;
    wxTextCtrl* text = nullptr;
    wxButton* copy = nullptr;
  };
  Column AddColumn(wxSizer* row, const wxString& title);
  void ShowColumn(Column& column, const wxString& url);
  // Sizes the window to what its shown controls ask for.
  void FitToContent();

  Column m_local;
  Column m_external;
  wxSizer* m_codeRow = nullptr;
  ShareState m_state;
  bool m_shown = false;
};
