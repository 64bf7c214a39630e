// The share password dialog.
#include "gui/SharePasswordDialog.h"

#include "common/JsonConfig.h"
#include "server/access/host_check.h"

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <json/value.h>

namespace {

// Lets the user set or clear the share password and, separately, edit a list of further host
// names, both kept in the configuration under these keys. OnOk and OnClear both end in Store,
// which saves the password and closes the dialog; OnSaveHosts checks and saves the names and
// leaves it open. The static readers need only the configuration, so other code can ask without
// opening a dialog.
const char* const kKey = "share_password";
const char* const kHostsKey = "allowed_hosts";

} // namespace

SharePasswordDialog::SharePasswordDialog(wxWindow* parent, JsonConfig* config)
    : wxDialog(parent, wxID_ANY, _(L"访问密码"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE),
      m_config(config) {
  auto* outer = new wxBoxSizer(wxVERTICAL);
  // Tells only whether a password is set, not what it is. The text is written once, here, and is
  // not refreshed after a change.
  m_stateText = new wxStaticText(
      this, wxID_ANY, PasswordIsSet(config) ? _(L"当前访问密码：已设置") : _(L"当前访问密码：未设置"));
  outer->Add(m_stateText, 0, wxALL, 8);

  auto* fields = new wxFlexGridSizer(2, 5, 5);
  fields->AddGrowableCol(1);
  // Each call adds a label and a masked field, filling one row of the two-column grid, so the
  // order of the calls is the order of the rows.
  const auto addField = [&](const wchar_t* label) {
    fields->Add(new wxStaticText(this, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
    auto* field = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                 wxSize(200, -1), wxTE_PASSWORD);
    fields->Add(field, 1, wxEXPAND);
    return field;
  };
  m_passwordText = addField(_(L"新密码："));
  m_confirmText = addField(_(L"确认密码："));
  outer->Add(fields, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);

  auto* hint = new wxStaticText(
      this, wxID_ANY, _(L"留空并确定表示不设密码。\n更改在下次启动服务时生效。"));
  outer->Add(hint, 0, wxALL, 8);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  // With wxID_ANY the toolkit's standard OK and Cancel handling does not apply to these buttons;
  // each does just what is bound to it below.
  m_okButton = new wxButton(this, wxID_ANY, _(L"确定"));
  m_clearButton = new wxButton(this, wxID_ANY, _(L"清除密码"));
  m_cancelButton = new wxButton(this, wxID_ANY, _(L"取消"));
  for (wxButton* button : {m_okButton, m_clearButton, m_cancelButton})
    buttons->Add(button, 0, wxALL, 4);
  outer->Add(buttons, 0, wxALIGN_CENTER_HORIZONTAL | wxBOTTOM, 4);

  // Saved on its own: the password fields above may well be empty.
  auto* hosts = new wxBoxSizer(wxHORIZONTAL);
  hosts->Add(new wxStaticText(this, wxID_ANY, _(L"其他主机名：")), 0, wxALIGN_CENTER_VERTICAL);
  m_hostsText = new wxTextCtrl(this, wxID_ANY, wxString::FromUTF8(AllowedHosts(config).c_str()),
                               wxDefaultPosition, wxSize(200, -1));
  hosts->Add(m_hostsText, 1, wxEXPAND | wxLEFT | wxRIGHT, 5);
  m_hostsButton = new wxButton(this, wxID_ANY, _(L"保存主机名"));
  hosts->Add(m_hostsButton, 0);
  outer->Add(hosts, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 8);
  auto* hostsHint = new wxStaticText(
      this, wxID_ANY,
      _(L"用IP地址、localhost、本机名或外网地址访问时总能打开；\n用自己的其他域名访问时，请在上面填写（多个用空格分隔）。"));
  outer->Add(hostsHint, 0, wxALL, 8);

  m_okButton->Bind(wxEVT_BUTTON, &SharePasswordDialog::OnOk, this);
  m_clearButton->Bind(wxEVT_BUTTON, &SharePasswordDialog::OnClear, this);
  // Closes without storing, so host names typed but not saved are dropped too.
  m_cancelButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Close(); });
  m_hostsButton->Bind(wxEVT_BUTTON, &SharePasswordDialog::OnSaveHosts, this);

  SetSizerAndFit(outer);
  CentreOnParent();
}

bool SharePasswordDialog::PasswordIsSet(JsonConfig* config) {
  // A missing key and an empty stored password both count as not set, which is why clearing can
  // simply store an empty string.
  return !config->get_string(kKey, "").empty();
}

std::string SharePasswordDialog::AllowedHosts(JsonConfig* config) {
  return config->get_string(kHostsKey, "");
}

void SharePasswordDialog::OnSaveHosts(wxCommandEvent&) {
  const std::string text = m_hostsText->GetValue().utf8_string();
  // All names are checked before anything is stored, so one invalid name leaves the old list
  // untouched. An empty field has no names to reject and clears the list.
  for (const std::string& name : http::server2::host_check::split_names(text)) {
    if (!http::server2::host_check::valid_name(name)) {
      wxMessageBox(wxString::Format(_(L"主机名无效：%s\n主机名只能包含字母、数字、点、- 和 _。"),
                                    wxString::FromUTF8(name.c_str())),
                   _(L"错误"), wxOK | wxICON_ERROR | wxCENTRE, this);
      return;
    }
  }
  // Stored as typed, not as the split names, so a reader of this key has to split the text again.
  m_config->set_json(kHostsKey, Json::Value(text));
  m_config->save();
  wxMessageBox(_(L"主机名已保存，下次启动服务时生效。"), _(L"访问密码"), wxOK | wxICON_INFORMATION | wxCENTRE,
               this);
}

void SharePasswordDialog::OnOk(wxCommandEvent&) {
  // Two empty fields match as well, so confirming them stores an empty password and thereby
  // removes the current one.
  if (m_passwordText->GetValue() != m_confirmText->GetValue()) {
    wxMessageBox(_(L"两次输入的密码不一致!"), _(L"错误"), wxOK | wxICON_ERROR | wxCENTRE, this);
    return;
  }
  Store(m_passwordText->GetValue().utf8_string());
}

// Ignores whatever the two fields hold, so they need not match.
void SharePasswordDialog::OnClear(wxCommandEvent&) { Store(std::string()); }

void SharePasswordDialog::Store(const std::string& password) {
  // Emptied before the message box below opens, so the typed password does not stay in the
  // controls while it waits. `password` is a separate string and is unaffected.
  m_passwordText->ChangeValue(wxEmptyString);
  m_confirmText->ChangeValue(wxEmptyString);
  // The store protects the password before it reaches the file.
  m_config->set_json(kKey, Json::Value(password));
  m_config->save();
  wxMessageBox(password.empty() ? _(L"访问密码已清除，下次启动服务时生效。")
                                : _(L"访问密码已设置，下次启动服务时生效。"),
               _(L"访问密码"), wxOK | wxICON_INFORMATION | wxCENTRE, this);
  // Comes last because the message box uses this dialog as its parent.
  Close();
}
