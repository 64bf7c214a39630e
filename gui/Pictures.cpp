// Pictures compiled into the program.
#include "gui/Pictures.h"

#include <wx/dcmemory.h>

namespace {

// TEMPORARY: plain coloured squares until the generated pictures are embedded.
wxBitmap Plain(int width, int height, const wxColour& colour) {
  wxBitmap bitmap(width, height, 24);
  wxMemoryDC dc(bitmap);
  dc.SetBackground(wxBrush(colour));
  dc.Clear();
  dc.SelectObject(wxNullBitmap);
  return bitmap;
}

} // namespace

namespace Pictures {

wxBitmap Banner() { return Plain(447, 60, wxColour(40, 90, 160)); }
wxBitmap StartButton() { return Plain(32, 32, wxColour(40, 160, 60)); }
wxBitmap StopButton() { return Plain(32, 32, wxColour(200, 50, 40)); }
wxBitmap MinimizeButton() { return Plain(32, 32, wxColour(230, 170, 30)); }
wxBitmap ExitButton() { return Plain(32, 32, wxColour(90, 90, 90)); }

wxIcon ProgramIcon() {
  wxIcon icon;
  icon.CopyFromBitmap(Plain(32, 32, wxColour(40, 90, 160)));
  return icon;
}

} // namespace Pictures
