// The main window's part in thumbnails: the "显示缩略图" box and its setting.
#include "gui/MainDialog.h"

#include "common/JsonConfig.h"
#include "gui/ThumbnailSetting.h"

namespace {

const char* const kKey = "show_thumbnails";

} // namespace

bool ThumbnailsShown(JsonConfig* config) {
  const Json::Value value = config->get_json(kKey);
  return !((value.isBool() && !value.asBool()) || (value.isString() && value.asString() == "false"));
}

void StoreThumbnailsShown(JsonConfig* config, bool shown) {
  config->set_json(kKey, Json::Value(shown));
}

void MainDialog::LoadThumbnailSetting() {
  m_thumbnailCheck->SetValue(ThumbnailsShown(m_config));
}

void MainDialog::OnCheckThumbnailSwitch(wxCommandEvent&) {
  // Taken by the next start; the box is disabled while the service runs.
  StoreThumbnailsShown(m_config, m_thumbnailCheck->GetValue());
  m_config->save();
}
