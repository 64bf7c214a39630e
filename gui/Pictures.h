// Pictures compiled into the program: banner, the four service buttons and the program icon.
#pragma once

#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/iconbndl.h>

namespace Pictures {

wxBitmap Banner();          // 447 x 60
wxBitmap StartButton();     // 32 x 32
wxBitmap StopButton();      // 32 x 32
wxBitmap MinimizeButton();  // 32 x 32
wxBitmap ExitButton();      // 32 x 32
// The program icon in all its sizes, and the 32 x 32 one.
wxIconBundle ProgramIcons();
wxIcon ProgramIcon();

} // namespace Pictures
