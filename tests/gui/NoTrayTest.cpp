// The main window on a desktop without a notification area (as modern GNOME).
#include "GuiTestEnvironment.h"
#include "TestableDialog.h"

#include <gtest/gtest.h>

#include <wx/taskbar.h>

namespace {

const bool installed = (guitest::Install(false), true);

TEST(GuiNoTray, MinimiseKeepsTheWindowReachable) {
  ASSERT_FALSE(wxTaskBarIcon::IsAvailable());
  auto* dialog = new TestableDialog;
  dialog->Show();
  guitest::Pump();
  Click(dialog->m_minimizeButton);
  guitest::Pump();
  EXPECT_TRUE(dialog->IsShown()) << "hidden with no icon to bring it back";
  dialog->Destroy();
  guitest::Pump();
}

} // namespace
