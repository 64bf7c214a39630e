// Entry point of the desktop program.
#include "gui/MainApp.h"

wxIMPLEMENT_APP(MainApp);
