// The main window's part in uploads: the "允许上传" box, its marks, and the refusal of open external uploads.
#include "gui/MainDialog.h"

#include "common/JsonConfig.h"
#include "gui/SharePasswordDialog.h"
#include "gui/UploadSetting.h"

#include <wx/msgdlg.h>

namespace {

const char* const kKey = "allow_upload";

} // namespace

bool UploadsAllowed(JsonConfig* config) {
  const Json::Value value = config->get_json(kKey);
  return (value.isBool() && value.asBool()) || (value.isString() && value.asString() == "true");
}

void StoreUploadsAllowed(JsonConfig* config, bool allowed) {
  config->set_json(kKey, Json::Value(allowed));
}

void MainDialog::LoadUploadSetting() {
  m_uploadCheck->SetValue(UploadsAllowed(m_config));
}

void MainDialog::OnCheckUploadSwitch(wxCommandEvent&) {
  // Taken by the next start; the box is disabled while the service runs.
  StoreUploadsAllowed(m_config, m_uploadCheck->GetValue());
  m_config->save();
}

bool MainDialog::ExternalUploadsRefused() {
  // Anyone on the internet could fill the shared folder.
  if (!UploadsAllowed(m_config) || m_config->get_string("start_proxy", "false") != "true" ||
      SharePasswordDialog::PasswordIsSet(m_config))
    return false;
  wxMessageBox(_(L"外网共享时允许上传需要先设置访问密码。\n请设置访问密码，或取消“允许上传”。"), _(L"错误"),
               wxOK | wxICON_ERROR | wxCENTRE, this);
  return true;
}

void MainDialog::ShowUploadMark(bool uploadsOn) {
  const wxString label = uploadsOn ? _(L"允许上传(已开启)") : _(L"允许上传");
  if (m_uploadCheck->GetLabel() == label)
    return;
  m_uploadCheck->SetLabel(label);
  m_uploadCheck->GetContainingSizer()->Layout();
}
