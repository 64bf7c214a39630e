// Runs GUI tests in a real window: a private Xvfb display (and, when asked,
// a notification area), the toolkit started with MainApp, a settings folder
// of its own, and every modal dialog answered and recorded by a hook.
#pragma once

#include <wx/string.h>

#include <functional>
#include <string>
#include <vector>

class wxDialog;
class wxWindow;

namespace guitest {

// A modal dialog the hook answered instead of showing it.
struct ShownDialog {
  wxString message;  // a message box's text, empty for other dialogs
  wxString caption;  // a message box's caption, or the dialog's title
  long style = 0;    // a message box's style flags
};

// Installs the environment; call once from a test file's static initialiser.
// `withTray`: start a notification area beside the display.
// `withWindowManager`: start openbox, which decorates, places and iconifies
// windows as a desktop does.
void Install(bool withTray, bool withWindowManager = false);

// Every modal dialog shown since the last call, oldest first; clears the list.
std::vector<ShownDialog> TakeDialogs();

// Answers the next modal dialogs: the function runs while the dialog would be
// shown and returns its result. Without one, message boxes answer wxID_OK and
// other dialogs wxID_CANCEL.
void SetDialogResponder(std::function<int(wxDialog&)> responder);

// Handles pending and idle events (deferred window deletions included).
void Pump();

// Pumps until `done` answers true or `seconds` pass; the answer of `done`.
bool PumpUntil(const std::function<bool()>& done, double seconds = 10);

// The private settings folder ($XDG_DATA_HOME/Fendrel) and its settings file.
std::string DataFolder();
std::string SettingsFile();

// Writes `text` as the settings file and loads it into the settings store.
void WriteSettings(const std::string& text);
std::string ReadSettings();

// A loopback port nobody listens on right now.
unsigned short FreePort();

// The whole answer to one GET on 127.0.0.1:`port`, or "" when nothing answers.
std::string HttpGet(unsigned short port, const std::string& target,
                    const std::string& host = "127.0.0.1");

// Saves the screen area of `window` as a PNG under the build's artifacts folder.
void SaveScreenshot(wxWindow* window, const std::string& name);
// Saves the whole display as a PNG, as SaveScreenshot does.
void SaveScreen(const std::string& name);
// The file SaveScreenshot writes for `name`.
std::string ScreenshotPath(const std::string& name);

// The text tesseract reads in a saved screenshot (simplified Chinese and
// English), with all white space removed: OCR spaces Chinese characters apart.
std::string ReadText(const std::string& name);

} // namespace guitest
