// Pictures compiled into the program.
#include "gui/Pictures.h"

#include "gui_pictures.h"

#include <wx/image.h>
#include <wx/mstream.h>

namespace {

// Decodes PNG pictures held in memory as byte arrays into the toolkit's bitmaps and icons.
// Everything passes through Png, which registers the PNG handler when none is present, so callers
// need no image set-up of their own. Nothing is cached: each call decodes its picture again.
wxBitmap Png(const unsigned char* bytes, size_t size) {
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
    wxImage::AddHandler(new wxPNGHandler);
  wxMemoryInputStream stream(bytes, size);
  return wxBitmap(wxImage(stream, wxBITMAP_TYPE_PNG));
}

} // namespace

namespace Pictures {

wxBitmap Banner() { return Png(fendrel_picture_banner, fendrel_picture_banner_size); }
wxBitmap StartButton() { return Png(fendrel_picture_start, fendrel_picture_start_size); }
wxBitmap StopButton() { return Png(fendrel_picture_stop, fendrel_picture_stop_size); }
wxBitmap MinimizeButton() { return Png(fendrel_picture_minimize, fendrel_picture_minimize_size); }
wxBitmap ExitButton() { return Png(fendrel_picture_exit, fendrel_picture_exit_size); }

wxIconBundle ProgramIcons() {
  wxIconBundle icons;
  const struct {
    const unsigned char* bytes;
    size_t size;
  } sizes[] = {
      {fendrel_picture_fendrel16, fendrel_picture_fendrel16_size},
      {fendrel_picture_fendrel32, fendrel_picture_fendrel32_size},
      {fendrel_picture_fendrel48, fendrel_picture_fendrel48_size},
      {fendrel_picture_fendrel256, fendrel_picture_fendrel256_size},
  };
  for (const auto& s : sizes) {
    wxIcon icon;
    // The decoder yields a bitmap but the bundle takes icons, hence the conversion.
    icon.CopyFromBitmap(Png(s.bytes, s.size));
    icons.AddIcon(icon);
  }
  return icons;
}

// Builds the whole bundle, decoding all four pictures, to take one icon from it; a caller needing
// it often should keep the result.
wxIcon ProgramIcon() { return ProgramIcons().GetIcon(wxSize(32, 32)); }

} // namespace Pictures
