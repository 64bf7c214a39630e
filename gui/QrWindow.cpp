// The "scan with a phone" window.
#include "gui/QrWindow.h"

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/display.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <boost/asio/ip/address.hpp>

#include <qrencode.h>

#include <algorithm>
#include <memory>

namespace {

// Phone cameras read a code off a screen reliably from about six pixels a module.
const int kModulePixels = 6;
// The margin of light modules the QR standard asks for around a code.
const int kQuietModules = 4;

} // namespace

// Builds all controls once; later changes only fill, show or hide them through ShowState. The two
// address columns sit side by side in m_codeRow, so either can disappear without disturbing the
// other.
QrWindow::QrWindow(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, _(L"手机扫码访问"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE) {
  auto* outer = new wxBoxSizer(wxVERTICAL);
  m_statusText = new wxStaticText(this, wxID_ANY, wxEmptyString);
  outer->Add(m_statusText, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 8);
  m_passwordText = new wxStaticText(this, wxID_ANY, _(L"访问需要密码：浏览器打开地址后输入共享密码。"));
  m_passwordText->SetForegroundColour(wxColour(200, 0, 0));
  outer->Add(m_passwordText, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT | wxBOTTOM, 8);

  m_codeRow = new wxBoxSizer(wxHORIZONTAL);
  m_local = AddColumn(m_codeRow, _(L"本机地址（同一局域网）"));
  m_external = AddColumn(m_codeRow, _(L"外网地址"));
  outer->Add(m_codeRow, 1, wxEXPAND | wxALL, 4);
  // Stopped, the window holds only its status; it stays a readable width.
  outer->SetMinSize(wxSize(FromDIP(320), -1));
  SetSizer(outer);

  // These public pointers refer to the same controls as the columns, so they can be set only after
  // both AddColumn calls.
  m_localUrlText = m_local.text;
  m_localCopyButton = m_local.copy;
  m_externalUrlText = m_external.text;
  m_externalCopyButton = m_external.copy;

  // The default state has an empty local address, so the window starts out as stopped. m_shown is
  // still false here, which lets this call past the early return in ShowState although the state
  // equals m_state.
  ShowState(ShareState());
  CentreOnParent();
}

QrWindow::Column QrWindow::AddColumn(wxSizer* row, const wxString& title) {
  Column column;
  column.sizer = new wxBoxSizer(wxVERTICAL);
  auto* heading = new wxStaticText(this, wxID_ANY, title);
  heading->SetFont(heading->GetFont().Bold());
  column.sizer->Add(heading, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 4);
  column.code = new wxStaticBitmap(this, wxID_ANY, wxNullBitmap);
  column.sizer->Add(column.code, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 4);

  auto* line = new wxBoxSizer(wxHORIZONTAL);
  column.text = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                               wxTE_READONLY);
  line->Add(column.text, 1, wxALIGN_CENTER_VERTICAL | wxALL, 4);
  column.copy = new wxButton(this, wxID_ANY, _(L"复制"));
  // The button's handler outlives the local `column`, so it captures the control's pointer by
  // value. The text is read at the click, which copies the address shown at that moment.
  wxTextCtrl* text = column.text;
  column.copy->Bind(wxEVT_BUTTON, [this, text](wxCommandEvent&) { CopyToClipboard(text->GetValue()); });
  line->Add(column.copy, 0, wxALIGN_CENTER_VERTICAL | wxALL, 4);
  // The address lines of both columns stay level whatever the codes' sizes.
  column.sizer->AddStretchSpacer(1);
  column.sizer->Add(line, 0, wxEXPAND);

  row->Add(column.sizer, 1, wxEXPAND | wxALL, 8);
  return column;
}

void QrWindow::ShowState(const ShareState& state) {
  if (m_shown && state == m_state)
    return;
  m_state = state;
  m_shown = true;

  // The local address alone decides whether the service counts as running. Without it the password
  // line, the upload line and the external column stay hidden, even if the state still carries
  // values for them.
  const bool running = !state.localUrl.empty();
  if (!running)
    m_statusText->SetLabel(_(L"服务已停止：启动服务后即可扫码访问。"));
  else if (state.passwordNeeded)
    m_statusText->SetLabel(_(L"服务运行中（已设密码），用手机扫描二维码访问。"));
  else
    m_statusText->SetLabel(_(L"服务运行中，用手机扫描二维码访问。"));
  // Appends to the label set just above, so the upload line cannot pile up over repeated calls.
  if (running && state.uploadsAllowed)
    m_statusText->SetLabel(m_statusText->GetLabel() + _(L"\n已允许上传：访客可以把文件传到共享目录。"));
  m_passwordText->Show(running && state.passwordNeeded);

  ShowColumn(m_local, state.localUrl);
  ShowColumn(m_external, running ? state.externalUrl : wxString());
  FitToContent();
  // GTK knows the final size of controls shown just now only once they are
  // realised: fit again then, so nothing is cut.
  CallAfter(&QrWindow::FitToContent);
}

void QrWindow::FitToContent() {
  Layout();
  Fit();
  // Grown to the right or down, it may now reach past the screen's edge.
  const int index = wxDisplay::GetFromWindow(this);
  const wxRect area = wxDisplay(index == wxNOT_FOUND ? 0u : unsigned(index)).GetClientArea();
  wxRect rect = GetScreenRect();
  // GetRight() is the last pixel inside the area, hence the + 1. On an area spanning 0 to 1919, a
  // window 400 wide at x = 1600 moves to 1920 - 400 = 1520. The outer max is applied last, so a
  // window larger than the screen keeps its left and top edges visible.
  rect.x = std::max(area.x, std::min(rect.x, area.GetRight() + 1 - rect.width));
  rect.y = std::max(area.y, std::min(rect.y, area.GetBottom() + 1 - rect.height));
  if (rect.GetPosition() != GetScreenPosition())
    Move(rect.GetPosition());
}

void QrWindow::ShowColumn(Column& column, const wxString& url) {
  // An address that cannot be encoded is treated like an empty one: its text is cleared and the
  // whole column hidden.
  const wxImage image = url.empty() ? wxImage() : QrImage(url, kModulePixels);
  const bool show = image.IsOk();
  column.code->SetBitmap(show ? wxBitmap(image) : wxNullBitmap);
  column.text->ChangeValue(show ? url : wxString());
  // Wide enough for the whole address: a cut one could not be read off.
  if (show)
    column.text->SetMinSize(wxSize(column.text->GetTextExtent(url).x + 24, -1));
  // Hiding the sizer hides everything in it, heading and copy button included. The new layout is
  // left to FitToContent, which ShowState calls after both columns.
  m_codeRow->Show(column.sizer, show, true);
}

void QrWindow::CopyToClipboard(const wxString& text) {
  wxClipboardLocker locker;
  if (!locker)
    return;
  // The clipboard takes ownership of the data object, so it is not deleted here.
  wxTheClipboard->SetData(new wxTextDataObject(text));
}

wxString QrWindow::ShareUrl(const std::string& listenAddress, unsigned short port,
                            const wxString& hostAddress) {
  wxString host = wxString::FromUTF8(listenAddress.c_str());
  boost::system::error_code ec;
  // The error_code overload does not throw. A host name fails to parse, sets `ec` and is then used
  // as written; an IPv6 address gets brackets, so its colons are not mistaken for the one before
  // the port.
  const boost::asio::ip::address address = boost::asio::ip::make_address(listenAddress, ec);
  if (listenAddress.empty() || (!ec && address.is_unspecified()))
    host = hostAddress;
  else if (!ec && address.is_v6())
    host = wxS("[") + host + wxS("]");
  return wxString::Format(wxS("http://%s:%u/"), host, static_cast<unsigned>(port));
}

wxImage QrWindow::QrImage(const wxString& text, int modulePixels) {
  const std::string bytes = text.utf8_string();
  // Version 0 lets the library choose the smallest size that holds the text. The smart pointer
  // frees the code on every return path.
  const std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeString8bit(bytes.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code || modulePixels < 1)
    return wxImage();
  // The quiet zone counts on both sides: a code 25 modules wide gives 25 + 8 = 33, and at 6 pixels
  // a module the image is 198 pixels square.
  const int modules = code->width + 2 * kQuietModules;
  const int side = modules * modulePixels;
  wxImage image(side, side);
  // A new wxImage is black, so the light background and quiet zone must be painted before the dark
  // modules.
  image.SetRGB(wxRect(0, 0, side, side), 255, 255, 255);
  // `data` holds one byte per module, row after row, and only its lowest bit tells dark from
  // light. At 6 pixels a module, module (0, 0) starts at pixel 4 * 6 = 24 both ways.
  for (int y = 0; y < code->width; ++y)
    for (int x = 0; x < code->width; ++x)
      if (code->data[y * code->width + x] & 1)
        image.SetRGB(wxRect((x + kQuietModules) * modulePixels, (y + kQuietModules) * modulePixels,
                            modulePixels, modulePixels),
                     0, 0, 0);
  return image;
}
