// The main window's shared folder: the first start's default, the field that
// shows it, and the checks before a start.
#include "gui/MainDialog.h"

#include "common/JsonConfig.h"
#include "common/ShareFolder.h"

#include <wx/filefn.h>
#include <wx/msgdlg.h>

namespace {

wxString FromUtf8(const std::string& text) { return wxString::FromUTF8(text.c_str()); }

} // namespace

wxString MainDialog::InitialFolder() {
  const wxString stored = FromUtf8(m_config->get_string("root_doc", ""));
  if (!stored.empty() && wxDirExists(stored))
    return stored;
  // Never the working folder: started from a terminal or a menu, that is
  // usually the home folder, with every private file in it.
  return FromUtf8(fendrel::public_share_folder());
}

void MainDialog::ShowFolderEnd() {
  wxTextCtrl* text = m_folderPicker->GetTextCtrl();
  if (!text)
    return;
  // A long path shows its last part, the folder's name; the whole path
  // is one hover away.
  text->SetInsertionPointEnd();
  text->ShowPosition(text->GetLastPosition());
  m_folderPicker->SetToolTip(text->GetValue());
  text->SetToolTip(text->GetValue());
}

bool MainDialog::FolderRefused(const wxString& folder) {
  if (folder.empty() || !wxDirExists(folder)) {
    wxMessageBox(wxString::Format(_(L"共享目录不存在或不是文件夹:\n%s"), folder), _(L"错误"),
                 wxOK | wxICON_ERROR | wxCENTRE, this);
    return true;
  }
  std::string why;
  if (!fendrel::readable_folder(folder.utf8_string(), why)) {
    // Visitors would meet an empty or refused share: say so now instead.
    wxMessageBox(wxString::Format(_(L"没有读取共享目录的权限,无法共享:\n%s\n(%s)"), folder,
                                  FromUtf8(why)),
                 _(L"错误"), wxOK | wxICON_ERROR | wxCENTRE, this);
    return true;
  }
  if (folder == m_confirmedFolder || !fendrel::exposes_private_folders(folder.utf8_string()))
    return false;
  const int answer = wxMessageBox(
      wxString::Format(_(L"要共享的目录是主目录,或包含本程序的数据目录:\n%s\n\n网络上的每个访客都能看到其中的文件。建议只共享“公共”等专门的目录。\n\n确定要共享这个目录吗?"),
                       folder),
      _(L"确认共享"), wxYES_NO | wxNO_DEFAULT | wxICON_WARNING | wxCENTRE, this);
  if (answer != wxYES)
    return true;
  m_confirmedFolder = folder;
  return false;
}
