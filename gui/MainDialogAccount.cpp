// The account page of the main window: the tunnel account and the external
// address, and the tunnel service's account kinds when a service is configured.
#include "gui/MainDialog.h"

#include "common/JsonConfig.h"
#include "gui/NumberText.h"

#include <wx/hyperlink.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <climits>

namespace {

wxString FromUtf8(const std::string& text) { return wxString::FromUTF8(text.c_str()); }

// "userRegType" and "level" come from the tunnel service; anything that is
// not a whole number reads as 0.
int SettingAsInt(JsonConfig* config, const char* key) {
  long long value = 0;
  if (!ParseWholeNumber(config->get_string(key, "0"), &value) || value < INT_MIN ||
      value > INT_MAX)
    return 0;
  return static_cast<int>(value);
}

bool ServiceConfigured(JsonConfig* config) { return *config->get_tunvio_url() != '\0'; }

} // namespace

void MainDialog::SetUpAccountPage() {
  if (ServiceConfigured(m_config)) {
    const wxString tunvio = FromUtf8(m_config->get_tunvio_url());
    m_domainHelpLink->SetURL(tunvio + wxS("/doc"));
    m_userTypeLink->SetURL(tunvio + wxS("/signup"));
    return;
  }
  // The tunnel is the user's own server: no service accounts to sign up for,
  // upgrade or read about.
  m_domainLabel->SetLabel(_(L"外网地址:"));
  m_domainHelpLink->Hide();
  m_userTypeRow->ShowItems(false);
  m_userTypeRow->GetStaticBox()->Hide();
  m_accountPanel->GetSizer()->Show(m_userTypeRow, false);
  RelayoutAccountPage();
}

void MainDialog::ShowAccountPage() {
  const std::string userName = m_config->get_string("username", "<noname>");
  const std::string www = m_config->get_string("www", "");
  const wxString domain = www.empty() ? _(L"无") : FromUtf8(www);

  SetUserNameValue(FromUtf8(userName));
  m_domainValue->SetLabel(domain);
  m_domainValue->SetToolTip(domain);

  if (!ServiceConfigured(m_config)) {
    RelayoutAccountPage();
    return;
  }
  const int regType = SettingAsInt(m_config, "userRegType");
  const int level = SettingAsInt(m_config, "level");
  const wxString tunvio = FromUtf8(m_config->get_tunvio_url());
  if (regType == 0) {
    m_userTypeValue->SetLabel(_(L"临时用户"));
  } else if (level != 0) {
    m_userTypeValue->SetLabel(wxString::Format(_(L"VIP%d级用户"), level));
    m_userTypeLink->SetLabel(_(L"升级用户"));
    m_userTypeLink->SetURL(tunvio + wxS("/buy"));
  } else {
    m_userTypeValue->SetLabel(_(L"正式用户"));
    m_userTypeLink->SetLabel(_(L"注册正式用户"));
    m_userTypeLink->SetURL(tunvio);
  }
  RelayoutAccountPage();
}
