// Window layouts: controls and sizers of the main window and the login dialog.
#include "gui/proxyClientGUI.h"

#include <wx/statbox.h>

namespace {

// Every static text is created unwrapped.
wxStaticText* NewLabel(wxWindow* parent, const wxString& text, long style = 0) {
  auto* label = new wxStaticText(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, style);
  label->Wrap(-1);
  return label;
}

// A row with an unlabelled static box frame, added to `page` with 1, wxEXPAND, 5.
wxStaticBoxSizer* NewFramedRow(wxWindow* parent, wxSizer* page) {
  // The box is made before the caller creates the row's controls. Those controls get the same
  // parent and so are siblings of the box, and wxWidgets wants a box created before the siblings
  // it surrounds.
  auto* row = new wxStaticBoxSizer(new wxStaticBox(parent, wxID_ANY, wxEmptyString), wxHORIZONTAL);
  page->Add(row, 1, wxEXPAND, 5);
  return row;
}

// A value of unknown length (an account name, an address): it takes the rest
// of its row and is ellipsized there instead of pushing its neighbours out.
wxStaticText* NewValueLabel(wxWindow* parent, const wxString& text) {
  // wxST_NO_AUTORESIZE keeps a later SetLabel from growing the control to its new text, which
  // leaves the width to the sizer and gives the ellipsis something to cut against.
  wxStaticText* label = NewLabel(parent, text, wxST_ELLIPSIZE_END | wxST_NO_AUTORESIZE);
  // The small minimum lets the row shrink below the text's length. FromDIP scales it with the
  // display (60 becomes 90 at 150%), and -1 leaves the height to the control.
  label->SetMinSize(wxSize(label->FromDIP(60), -1));
  return label;
}

} // namespace

// Events are matched by window id, so a new control needs an id in the header's enum, an entry
// here, a forwarder and a virtual handler. Both tree events reach one handler: a double click on
// an unselected item calls it for the selection and again for the activation, so an override must
// bear being called twice for the same item.
wxBEGIN_EVENT_TABLE(CorvaneDialogBase, wxDialog)
  EVT_TREE_ITEM_ACTIVATED(wxID_ANY, CorvaneDialogBase::_wxFB_OnMyTreeItemActived)
  // One click switches the page too; the double click keeps working.
  EVT_TREE_SEL_CHANGED(wxID_ANY, CorvaneDialogBase::_wxFB_OnMyTreeItemActived)
  EVT_BUTTON(ID_START_BUTTON, CorvaneDialogBase::_wxFB_OnServerStart)
  EVT_BUTTON(ID_STOP_BUTTON, CorvaneDialogBase::_wxFB_OnServerStop)
  EVT_BUTTON(ID_MINIMIZE_BUTTON, CorvaneDialogBase::_wxFB_OnGuiMinimize)
  EVT_BUTTON(ID_EXIT_BUTTON, CorvaneDialogBase::_wxFB_OnServerExit)
  EVT_BUTTON(ID_PORT_SET_BUTTON, CorvaneDialogBase::_wxFB_OnServerPortReset)
  EVT_CHECKBOX(ID_PROXY_CHECK, CorvaneDialogBase::_wxFB_OnCheckProxySwitch)
  EVT_BUTTON(ID_ACCOUNT_SETTINGS_BUTTON, CorvaneDialogBase::_wxFB_OnProxyRelogin)
  EVT_HYPERLINK(ID_QR_LINK, CorvaneDialogBase::_wxFB_OnShowQrWindow)
  EVT_HYPERLINK(ID_SHARE_PASSWORD_LINK, CorvaneDialogBase::_wxFB_OnSharePassword)
  EVT_CHECKBOX(ID_UPLOAD_CHECK, CorvaneDialogBase::_wxFB_OnCheckUploadSwitch)
  EVT_CHECKBOX(ID_THUMBNAIL_CHECK, CorvaneDialogBase::_wxFB_OnCheckThumbnailSwitch)
wxEND_EVENT_TABLE()

CorvaneDialogBase::CorvaneDialogBase(wxWindow* parent, wxWindowID id, const wxString& title,
                                     const wxPoint& pos, const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style, wxS("dialog")) {
  SetSizeHints(wxDefaultSize, wxDefaultSize);

  auto* outer = new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, wxEmptyString), wxVERTICAL);

  // No image is loaded here, only a height of 40 reserved; the width is left to the sizer.
  m_logoBitmap = new wxStaticBitmap(this, wxID_ANY, wxNullBitmap, wxDefaultPosition,
                                    wxSize(-1, 40), 0);
  outer->Add(m_logoBitmap, 0, wxEXPAND | wxALL, 5);

  auto* middle = new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, wxEmptyString), wxVERTICAL);
  auto* row = new wxBoxSizer(wxHORIZONTAL);

  // With the root hidden, the first level of items is what the user sees as top level;
  // wxTR_LINES_AT_ROOT lets those items have expander buttons. The tree starts empty.
  m_navTree = new wxTreeCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                             wxTR_HAS_BUTTONS | wxTR_LINES_AT_ROOT | wxTR_HIDE_ROOT);
  // Proportion 1 against the page's 3 gives the tree a quarter of the row, for example 120 of 480
  // pixels, as long as the minimum sizes fit.
  row->Add(m_navTree, 1, wxEXPAND | wxALL, 5);

  // The panel must exist before its page is built, since BuildServicePage uses it as the parent of
  // the page's controls.
  m_mainPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
  BuildServicePage();
  // Inset as the account page is: the page's frames keep their right edge.
  row->Add(m_mainPanel, 3, wxEXPAND | wxALL, 5);

  m_accountPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
  // A sizer gives hidden windows no space, so both pages can sit in the same row and the visible
  // one gets the full share. Switching pages means showing one, hiding the other and laying out
  // again.
  m_accountPanel->Hide();
  BuildAccountPage();
  row->Add(m_accountPanel, 3, wxEXPAND | wxALL, 5);

  middle->Add(row, 1, wxEXPAND, 5);

  m_statusSizer = new wxBoxSizer(wxVERTICAL);
  m_statusText = NewLabel(this, wxS("ssssdfsdf"), wxALIGN_CENTER_HORIZONTAL);
  m_statusText->SetForegroundColour(wxColour(255, 0, 0));
  m_statusSizer->Add(m_statusText, 1, wxALIGN_CENTER | wxALL, 5);
  // Proportion 0 keeps the status line at its own height; extra height goes to the row of tree and
  // page above it.
  middle->Add(m_statusSizer, 0, wxEXPAND, 5);

  outer->Add(middle, 1, wxEXPAND, 5);

  // The dialog now owns the whole sizer tree. There is no Fit here, so the size passed to the
  // constructor stands, and Layout places the controls within it.
  SetSizer(outer);
  Layout();
  Centre(wxBOTH);
}

// Runs inside the base constructor, when overrides of the virtual handlers cannot be reached yet.
// The initial SetValue calls on the check boxes send no events, so building the page triggers no
// handler.
void CorvaneDialogBase::BuildServicePage() {
  wxPanel* panel = m_mainPanel;
  auto* page = new wxBoxSizer(wxVERTICAL);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  // Holds the addresses of the member pointers, so that the loop can create each control and store
  // it in its member.
  struct Column {
    wxBitmapButton** button;
    wxStaticText** label;
    int id;
    wxString text;
  };
  // The order here is the order from left to right and also the tab order. The texts are
  // translated as the table is filled, so the translations must be installed before the window is
  // constructed.
  const Column columns[] = {
      {&m_startButton, &m_startLabel, ID_START_BUTTON, _(L"启动服务")},
      {&m_stopButton, &m_stopLabel, ID_STOP_BUTTON, _(L"停止服务")},
      {&m_minimizeButton, &m_minimizeLabel, ID_MINIMIZE_BUTTON, _(L"最小化")},
      {&m_exitButton, &m_exitLabel, ID_EXIT_BUTTON, _(L"退出服务")},
  };
  for (const Column& column : columns) {
    auto* cell = new wxBoxSizer(wxVERTICAL);
    *column.button = new wxBitmapButton(panel, column.id, wxNullBitmap, wxDefaultPosition,
                                        wxDefaultSize, wxBU_AUTODRAW);
    // Centring would have no effect beside wxEXPAND (and trips the sizer's check).
    cell->Add(*column.button, 1, wxEXPAND | wxALL, 5);
    *column.label = NewLabel(panel, column.text);
    // No top border: the 5 pixels under the button already separate the two.
    cell->Add(*column.label, 0, wxALIGN_CENTER_HORIZONTAL | wxBOTTOM | wxLEFT | wxRIGHT, 5);
    buttons->Add(cell, 1, wxEXPAND, 5);
  }
  // The button row and the three framed rows all have proportion 1, so they share the page's
  // height evenly where their minimum sizes allow it.
  page->Add(buttons, 1, wxEXPAND, 5);

  wxStaticBoxSizer* folderRow = NewFramedRow(panel, page);
  m_folderLabel = NewLabel(panel, _(L"当前共享目录："));
  folderRow->Add(m_folderLabel, 0, wxALIGN_CENTER | wxALL, 5);
  // No design path: the owner puts the shared folder in at once.
  m_folderPicker = new wxDirPickerCtrl(panel, wxID_ANY, wxEmptyString,
                                       _(L"请选择共享的文件夹"), wxDefaultPosition, wxDefaultSize,
                                       wxDIRP_USE_TEXTCTRL | wxDIRP_DIR_MUST_EXIST);
  // The toolkit's own label would stay English without its catalog.
  if (wxControl* browse = m_folderPicker->GetPickerCtrl())
    browse->SetLabel(_(L"浏览..."));
  // Only the picker stretches; the label and the check boxes keep their natural width, so a wider
  // window gives more room to the path.
  folderRow->Add(m_folderPicker, 1, wxALIGN_CENTER | wxALL, 5);
  m_uploadCheck = new wxCheckBox(panel, ID_UPLOAD_CHECK, _(L"允许上传"));
  // Matches the default of UploadsAllowed, but the setting itself is not read here; the owner has
  // to put the stored value in.
  m_uploadCheck->SetValue(false);
  folderRow->Add(m_uploadCheck, 0, wxALIGN_CENTER | wxALL, 5);
  m_thumbnailCheck = new wxCheckBox(panel, ID_THUMBNAIL_CHECK, _(L"显示缩略图"));
  // On, as ThumbnailsShown answers when nothing is stored; here too the stored value is left to
  // the owner.
  m_thumbnailCheck->SetValue(true);
  folderRow->Add(m_thumbnailCheck, 0, wxALIGN_CENTER | wxALL, 5);

  wxStaticBoxSizer* portRow = NewFramedRow(panel, page);
  m_portLabel = NewLabel(panel, _(L"当前服务端口号:"));
  portRow->Add(m_portLabel, 0, wxALIGN_CENTER | wxALL, 5);
  // The field has no validator and takes any text, so whoever reads it must check that it is a
  // port number.
  m_portText = new wxTextCtrl(panel, wxID_ANY, wxS("7788"), wxDefaultPosition,
                              wxSize(60, -1), 0);
  portRow->Add(m_portText, 0, wxALIGN_CENTER | wxALL, 5);
  // Typing in the field has no entry in the event table; a new port is announced only by this
  // button.
  m_portSetButton = new wxButton(panel, ID_PORT_SET_BUTTON, _(L"设置"));
  portRow->Add(m_portSetButton, 0, wxALIGN_CENTER | wxALL, 5);
  // Two small links at the row's free right end, one above the other, so
  // nothing before them moves.
  portRow->AddStretchSpacer(1);
  auto* shareLinks = new wxBoxSizer(wxVERTICAL);
  // With an empty URL the control has no page of its own to offer: the click is meant for the
  // handler in the event table.
  m_qrLink = new wxHyperlinkCtrl(panel, ID_QR_LINK, _(L"手机扫码访问"), wxEmptyString);
  shareLinks->Add(m_qrLink, 0, wxALIGN_RIGHT | wxBOTTOM, 2);
  m_sharePasswordLink = new wxHyperlinkCtrl(panel, ID_SHARE_PASSWORD_LINK, _(L"访问密码"), wxEmptyString);
  shareLinks->Add(m_sharePasswordLink, 0, wxALIGN_RIGHT);
  portRow->Add(shareLinks, 0, wxALIGN_CENTER | wxRIGHT, 5);

  // Unlike the folder and port rows, this one is kept in a member, so it can still be reached
  // after the page is built.
  m_externalBoxSizer = NewFramedRow(panel, page);
  m_proxyCheck = new wxCheckBox(panel, ID_PROXY_CHECK, _(L"开启外网共享"));
  m_proxyCheck->SetValue(false);
  m_externalBoxSizer->Add(m_proxyCheck, 0, wxALIGN_CENTER | wxALL, 5);
  m_externalUrlLabel = NewLabel(panel, _(L"外网URL:"));
  m_externalBoxSizer->Add(m_externalUrlLabel, 0, wxALIGN_CENTER | wxALL, 5);
  // Never visible with this target: the tunnel supplies the real address.
  m_externalUrlLink = new wxHyperlinkCtrl(panel, wxID_ANY, wxS("Click to navigator"),
                                          wxS("http://127.0.0.1/"), wxDefaultPosition,
                                          wxDefaultSize, wxHL_DEFAULT_STYLE);
  m_externalBoxSizer->Add(m_externalUrlLink, 1, wxALIGN_CENTER | wxALL, 5);

  panel->SetSizer(page);
  panel->Layout();
  // Sizes the panel to hold its controls; the dialog's own sizer stretches it later.
  page->Fit(panel);
}

void CorvaneDialogBase::BuildAccountPage() {
  wxPanel* panel = m_accountPanel;
  auto* page = new wxBoxSizer(wxVERTICAL);
  // In these horizontal rows the centring acts on the vertical only; a control's width comes from
  // its proportion.
  const int flags = wxALIGN_CENTER | wxALL;

  wxStaticBoxSizer* nameRow = NewFramedRow(panel, page);
  m_userNameLabel = NewLabel(panel, _(L"用户名："));
  nameRow->Add(m_userNameLabel, 0, flags, 5);
  m_userNameValue = NewValueLabel(panel, wxS("username"));
  nameRow->Add(m_userNameValue, 1, flags, 5);
  // The asterisks are part of the fixed text: no password is read here, and their number says
  // nothing about its length.
  m_passwordLabel = NewLabel(panel, _(L"密  码：******"));
  nameRow->Add(m_passwordLabel, 0, flags, 5);

  wxStaticBoxSizer* domainRow = NewFramedRow(panel, page);
  m_domainLabel = NewLabel(panel, _(L"绑定域名:"));
  domainRow->Add(m_domainLabel, 0, flags, 5);
  m_domainValue = NewValueLabel(panel, wxS("share.example.net"));
  domainRow->Add(m_domainValue, 1, flags, 5);
  // The owner prefixes the tunnel service's base address to both link targets.
  m_domainHelpLink = new wxHyperlinkCtrl(panel, wxID_ANY, _(L"如何绑定我的域名"), wxS("/doc"));
  domainRow->Add(m_domainHelpLink, 0, flags, 5);

  wxStaticBoxSizer* typeRow = NewFramedRow(panel, page);
  // Keeping the sizer lets the row be handled together with its frame; hiding the labels alone
  // would leave an empty box.
  m_userTypeRow = typeRow;
  m_userTypeLabel = NewLabel(panel, _(L"用户类型："));
  typeRow->Add(m_userTypeLabel, 0, flags, 5);
  // A plain label fits its text, so the link follows right behind it instead of being pushed to
  // the row's end.
  m_userTypeValue = NewLabel(panel, _(L"临时用户"));
  typeRow->Add(m_userTypeValue, 0, flags, 5);
  m_userTypeLink = new wxHyperlinkCtrl(panel, wxID_ANY, _(L"注册正式用户"), wxS("/signup"));
  typeRow->Add(m_userTypeLink, 0, flags, 5);

  wxStaticBoxSizer* buttonRow = NewFramedRow(panel, page);
  // Two empty labels with the button's proportion keep the button in the middle third: in 300
  // pixels each gets 100.
  m_accountLeftSpacer = NewLabel(panel, wxEmptyString);
  buttonRow->Add(m_accountLeftSpacer, 1, flags, 5);
  m_accountSettingsButton = new wxButton(panel, ID_ACCOUNT_SETTINGS_BUTTON, _(L"用户设置"));
  buttonRow->Add(m_accountSettingsButton, 1, flags, 5);
  m_accountRightSpacer = NewLabel(panel, wxEmptyString);
  buttonRow->Add(m_accountRightSpacer, 1, flags, 5);

  panel->SetSizer(page);
  panel->Layout();
  page->Fit(panel);
}

CorvaneDialogBase::~CorvaneDialogBase() = default;

// These ids are not wxID_OK and wxID_CANCEL, so wxDialog's standard closing of those buttons does
// not apply; the overriding handlers must end the dialog.
wxBEGIN_EVENT_TABLE(CorvaneProxyLoginBase, wxDialog)
  EVT_BUTTON(ID_LOGIN_OK_BUTTON, CorvaneProxyLoginBase::_wxFB_OnLogin)
  EVT_BUTTON(ID_LOGIN_CANCEL_BUTTON, CorvaneProxyLoginBase::_wxFB_OnLoginCancel)
wxEND_EVENT_TABLE()

CorvaneProxyLoginBase::CorvaneProxyLoginBase(wxWindow* parent, wxWindowID id,
                                             const wxString& title, const wxPoint& pos,
                                             const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style, wxS("dialog")) {
  SetSizeHints(wxDefaultSize, wxDefaultSize);

  auto* outer = new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, wxEmptyString), wxVERTICAL);

  wxStaticBoxSizer* userRow = NewFramedRow(this, outer);
  m_loginUserLabel = NewLabel(this, _(L"用户名"));
  userRow->Add(m_loginUserLabel, 0, wxALIGN_CENTER | wxALL, 5);
  m_loginUserText = new wxTextCtrl(this, wxID_ANY, wxEmptyString,
                                   wxDefaultPosition, wxDefaultSize, 0);
  userRow->Add(m_loginUserText, 1, wxALIGN_CENTER | wxALL, 5);

  wxStaticBoxSizer* passwordRow = NewFramedRow(this, outer);
  m_loginPasswordLabel = NewLabel(this, _(L"密   码"));
  passwordRow->Add(m_loginPasswordLabel, 0, wxALIGN_CENTER | wxALL, 5);
  // wxTE_PASSWORD masks only the display; GetValue still returns the plain text.
  m_loginPasswordText = new wxTextCtrl(this, wxID_ANY, wxEmptyString,
                                       wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
  passwordRow->Add(m_loginPasswordText, 1, wxALIGN_CENTER | wxALL, 5);

  wxStaticBoxSizer* buttonRow = NewFramedRow(this, outer);
  m_loginOkButton = new wxButton(this, ID_LOGIN_OK_BUTTON, _(L"确定"));
  buttonRow->Add(m_loginOkButton, 0, wxALIGN_CENTER | wxALL, 5);
  m_loginCancelButton = new wxButton(this, ID_LOGIN_CANCEL_BUTTON, _(L"取消"));
  buttonRow->Add(m_loginCancelButton, 0, wxALIGN_CENTER | wxALL, 5);

  SetSizer(outer);
  Layout();
  // Shrinks or grows the dialog to its content, replacing the size passed in. Centring has to
  // follow, since it depends on the final size.
  outer->Fit(this);
  Centre(wxBOTH);
}

CorvaneProxyLoginBase::~CorvaneProxyLoginBase() = default;
