// The window in the desktop's language: Chinese for a Chinese locale, English
// for any other until its catalog exists; the toolkit's own dialogs alike.
#include "GuiTestEnvironment.h"
#include "TestableDialog.h"

#include "gui/i18n/Translations.h"

#include <gtest/gtest.h>

#include <wx/image.h>
#include <wx/translation.h>

#include <cstdlib>

#include <dlfcn.h>
#include <map>
#include <string>

namespace {

// A window manager keeps the file chooser on the screen.
const bool installed = (guitest::Install(false, true), true);

using fendrel::i18n::ChooseLanguage;

TEST(Language, ChosenFromTheEnvironmentAsGettextDoes) {
  const struct {
    std::map<std::string, std::string> environment;
    const char* chosen;
  } cases[] = {
      {{{"LANG", "zh_CN.UTF-8"}}, "zh_CN"},
      {{{"LANG", "zh_TW.UTF-8"}}, "zh_CN"},
      {{{"LANG", "zh_HK.UTF-8"}}, "zh_CN"},
      {{{"LANG", "zh_SG"}}, "zh_CN"},
      {{{"LANG", "zh"}}, "zh_CN"},
      {{{"LANG", "en_US.UTF-8"}}, "en"},
      {{{"LANG", "de_DE.UTF-8"}}, "en"},
      {{{"LANG", "fr_FR.UTF-8@euro"}}, "fr"},
      {{{"LANG", "pt_BR.UTF-8"}}, "pt_BR"},
      {{}, "en"},
      {{{"LANG", "C.UTF-8"}}, "en"},
      {{{"LANG", "POSIX"}}, "en"},
      // LC_ALL before LC_MESSAGES before LANG.
      {{{"LC_ALL", "zh_CN.UTF-8"}, {"LC_MESSAGES", "en_GB.UTF-8"}, {"LANG", "de_DE"}}, "zh_CN"},
      {{{"LC_MESSAGES", "en_GB.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, "en"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "zh_CN.UTF-8"}, {"LANG", "en_US"}}, "zh_CN"},
      // LANGUAGE is a list of preferences, first match wins...
      {{{"LANGUAGE", "de:zh_CN:en"}, {"LANG", "en_US.UTF-8"}}, "zh_CN"},
      {{{"LANGUAGE", "::fr_CA:de"}, {"LANG", "zh_CN.UTF-8"}}, "fr"},
      // ...ignored beside the C locale, as gettext ignores it.
      {{{"LANGUAGE", "zh_CN"}, {"LANG", "C"}}, "en"},
      {{{"LANGUAGE", "zh_CN"}}, "en"},
  };
  // Catalogs as if fr and pt_BR (but not pt) had one besides en.
  const auto hasCatalog = [](const std::string& lang) {
    return lang == "en" || lang == "fr" || lang == "pt_BR";
  };
  for (const auto& c : cases) {
    const auto environment = [&](const char* name) -> const char* {
      const auto found = c.environment.find(name);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    };
    std::string label;
    for (const auto& [name, value] : c.environment)
      label += name + "=" + value + " ";
    EXPECT_EQ(ChooseLanguage(environment, hasCatalog), c.chosen) << label;
  }
}

// Each case: the environment's locale, the language set up, texts the window
// must show (read back by OCR) and texts it must not, and the same for the
// folder picker.
struct WindowCase {
  const char* lang;
  const char* chosen;
  std::vector<std::string> seen;
  std::vector<std::string> unseen;
  std::vector<std::string> pickerSeen;
  std::vector<std::string> pickerUnseen;
};

// Shows the folder picker the folder button opens (GTK's own file chooser,
// wxDirDialog's on GTK 3.20 and later) until the object goes. GTK is loaded
// already; its calls are looked up rather than compiled against.
class NativeFolderPicker {
public:
  explicit NativeFolderPicker(const wxString& title) {
    using new_fn = void* (*)(const char*, void*, int, const char*, const char*);
    const auto create = reinterpret_cast<new_fn>(dlsym(RTLD_DEFAULT, "gtk_file_chooser_native_new"));
    show_ = reinterpret_cast<call_fn>(dlsym(RTLD_DEFAULT, "gtk_native_dialog_show"));
    destroy_ = reinterpret_cast<call_fn>(dlsym(RTLD_DEFAULT, "gtk_native_dialog_destroy"));
    unref_ = reinterpret_cast<call_fn>(dlsym(RTLD_DEFAULT, "g_object_unref"));
    const int selectFolder = 2;
    if (create && show_ && destroy_ && unref_)
      chooser_ = create(title.utf8_str(), nullptr, selectFolder, nullptr, nullptr);
    if (chooser_)
      show_(chooser_);
  }
  ~NativeFolderPicker() {
    if (chooser_) {
      destroy_(chooser_);
      unref_(chooser_);
    }
    guitest::Pump();
  }
  bool shown() const { return chooser_ != nullptr; }

private:
  using call_fn = void (*)(void*);
  call_fn show_ = nullptr, destroy_ = nullptr, unref_ = nullptr;
  void* chooser_ = nullptr;
};

class GuiLanguage : public ::testing::TestWithParam<WindowCase> {
protected:
  void SetUp() override {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"})
      unsetenv(name);
    setenv("LANG", GetParam().lang, 1);
    chosen_ = fendrel::i18n::SetUpTranslations({std::string(FENDREL_BINARY_DIR) + "/share/locale"});
  }
  void TearDown() override {
    wxTranslations::Set(nullptr);
    setenv("LANG", "C.UTF-8", 1);
    guitest::TakeDialogs();
  }
  std::string chosen_;
};

std::string ShotName(const std::string& what, const char* lang) {
  return "language_" + what + "_" + std::string(lang).substr(0, 5);
}

TEST_P(GuiLanguage, WindowAndFolderPickerSpeakTheLanguage) {
  const WindowCase& c = GetParam();
  ASSERT_EQ(chosen_, c.chosen);

  auto* dialog = new TestableDialog;
  dialog->Centre();
  dialog->Show();
  // Mapped by the window manager before it is read back.
  guitest::PumpUntil([&] { return dialog->IsShownOnScreen(); });
  guitest::PumpUntil([] { return false; }, 0.5);
  EXPECT_EQ(dialog->m_uploadCheck->GetLabel(), wxGetTranslation(L"允许上传"));
  EXPECT_EQ(dialog->m_folderPicker->GetPickerCtrl()->GetLabel(), wxGetTranslation(L"浏览..."));
  const std::string shot = ShotName("window", c.lang);
  guitest::SaveScreenshot(dialog, shot);
  const std::string text = guitest::ReadText(shot);
  for (const std::string& seen : c.seen)
    EXPECT_NE(text.find(seen), std::string::npos) << seen << " not in: " << text;
  for (const std::string& unseen : c.unseen)
    EXPECT_EQ(text.find(unseen), std::string::npos) << unseen << " in: " << text;

  dialog->Hide();
  {
    NativeFolderPicker picker(_(L"请选择共享的文件夹"));
    ASSERT_TRUE(picker.shown());
    const std::string pickerShot = ShotName("folder_picker", c.lang);
    // The chooser maps and paints in its own time: read until its texts
    // are there, a few tries at most. OCR overlooks the small buttons on a
    // mostly empty screen: their band is read apart as well.
    std::string pickerText;
    for (int attempt = 0; attempt < 5; ++attempt) {
      guitest::PumpUntil([] { return false; }, 0.5);
      guitest::SaveScreen(pickerShot);
      wxImage screen(guitest::ScreenshotPath(pickerShot), wxBITMAP_TYPE_PNG);
      ASSERT_TRUE(screen.IsOk());
      const int band = 80;
      screen.GetSubImage(wxRect(screen.GetWidth() / 2, screen.GetHeight() - band,
                                screen.GetWidth() / 2, band))
          .SaveFile(guitest::ScreenshotPath(pickerShot + "_buttons"), wxBITMAP_TYPE_PNG);
      pickerText = guitest::ReadText(pickerShot) + "|" + guitest::ReadText(pickerShot + "_buttons");
      if (pickerText.find(c.pickerSeen.front()) != std::string::npos)
        break;
    }
    for (const std::string& seen : c.pickerSeen)
      EXPECT_NE(pickerText.find(seen), std::string::npos) << seen << " not in: " << pickerText;
    for (const std::string& unseen : c.pickerUnseen)
      EXPECT_EQ(pickerText.find(unseen), std::string::npos) << unseen << " in: " << pickerText;
  }
  dialog->Destroy();
  guitest::Pump();
}

INSTANTIATE_TEST_SUITE_P(
    Locales, GuiLanguage,
    ::testing::Values(
        WindowCase{"en_US.UTF-8", "en", {"Start", "Sharedfolder", "Browse", "Allowuploads"},
                   {"启动", "共享", "浏览"}, {"Cancel"}, {"取消"}},
        WindowCase{"de_DE.UTF-8", "en", {"Start", "Sharedfolder", "Browse", "Allowuploads"},
                   {"启动", "共享", "浏览"}, {"Cancel"}, {"Abbrechen", "取消"}},
        WindowCase{"zh_CN.UTF-8", "zh_CN", {"启动服务", "当前共享目录", "浏览", "允许上传"},
                   {"Start", "Browse", "Allow"}, {"取消"}, {"Cancel"}}),
    [](const ::testing::TestParamInfo<WindowCase>& info) {
      return std::string(info.param.lang).substr(0, 2);
    });

} // namespace
