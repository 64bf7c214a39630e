// A private X display, a notification area and the toolkit for GUI tests.
#include "GuiTestEnvironment.h"

#include "common/JsonConfig.h"
#include "common/program.h"
#include "gui/MainApp.h"

#include <json/json.h>

#include <gtest/gtest.h>

#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/taskbar.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/filesystem.hpp>

#include <dlfcn.h>

wxIMPLEMENT_APP_NO_MAIN(MainApp);

namespace guitest {
namespace {

std::vector<ShownDialog> g_dialogs;
std::function<int(wxDialog&)> g_responder;
std::string g_dataHome;

// Records every modal dialog and answers it at once: a real modal loop would
// wait for a user that is not there.
class RecordingHook : public wxModalDialogHook {
protected:
  int Enter(wxDialog* dialog) override {
    ShownDialog shown;
    const bool isMessageBox = dynamic_cast<wxMessageDialogBase*>(dialog) != nullptr;
    if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
      shown.message = box->GetMessage();
      shown.caption = box->GetCaption();
      shown.style = box->GetMessageDialogStyle();
    } else {
      shown.caption = dialog->GetTitle();
    }
    g_dialogs.push_back(shown);
    if (g_responder)
      return g_responder(*dialog);
    return isMessageBox ? wxID_OK : wxID_CANCEL;
  }
  void Exit(wxDialog*) override {}
};

// A failed toolkit assertion would open a modal box and hang the test.
void AbortOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                   const wxString& msg) {
  std::fprintf(stderr, "wx assertion failed: %s:%d %s: %s %s\n", file.utf8_str().data(), line,
               func.utf8_str().data(), cond.utf8_str().data(), msg.utf8_str().data());
  std::abort();
}

pid_t Spawn(const std::vector<std::string>& args, int keepFd = -1) {
  const pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Xvfb and the tray go when the test dies, even by abort().
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != keepFd)
        close(fd);
    std::vector<char*> argv;
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

void Stop(pid_t& pid) {
  if (pid <= 0)
    return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// The running window manager's name as GTK sees it, "unknown" without one.
// GTK is loaded already; its calls are looked up rather than compiled against.
std::string WindowManagerName() {
  using screen_fn = void* (*)();
  using name_fn = const char* (*)(void*);
  const auto screen = reinterpret_cast<screen_fn>(dlsym(RTLD_DEFAULT, "gdk_screen_get_default"));
  const auto name = reinterpret_cast<name_fn>(
      dlsym(RTLD_DEFAULT, "gdk_x11_screen_get_window_manager_name"));
  void* s = screen ? screen() : nullptr;
  const char* n = s && name ? name(s) : nullptr;
  return n ? n : "unknown";
}

class Environment : public ::testing::Environment {
public:
  Environment(bool withTray, bool withWindowManager)
      : m_withTray(withTray), m_withWindowManager(withWindowManager) {}

  void SetUp() override {
    char dataHome[] = "/tmp/fendrel-gui-XXXXXX";
    ASSERT_NE(mkdtemp(dataHome), nullptr);
    g_dataHome = dataHome;
    setenv("XDG_DATA_HOME", g_dataHome.c_str(), 1);
    // Keep GTK away from session services that a test machine lacks.
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);

    WriteSettings("{}");
    StartDisplay();
    if (m_withWindowManager)
      m_windowManager = Spawn({"openbox", "--sm-disable"});
    if (m_withTray)
      m_trayer = Spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype",
                        "request", "--height", "24", "--SetDockType", "true"});

    wxSetAssertHandler(AbortOnAssert);
    static char name[] = "fendrel-gui-test";
    static char* argv[] = {name, nullptr};
    int argc = 1;
    ASSERT_TRUE(wxEntryStart(argc, argv)) << "the toolkit did not start";
    m_hook.Register();
    // Log errors go to the terminal, not into message boxes.
    delete wxLog::SetActiveTarget(new wxLogStderr);

    if (m_withTray) {
      ASSERT_TRUE(PumpUntil([] { return wxTaskBarIcon::IsAvailable(); }))
          << "no notification area appeared";
    }
    if (m_withWindowManager) {
      ASSERT_TRUE(PumpUntil([] { return WindowManagerName() != "unknown"; }))
          << "no window manager appeared";
    }
  }

  void TearDown() override {
    m_hook.Unregister();
    wxEntryCleanup();
    Stop(m_trayer);
    Stop(m_windowManager);
    Stop(m_xvfb);
    boost::system::error_code ec;
    boost::filesystem::remove_all(g_dataHome, ec);
  }

private:
  // Starts Xvfb on a free display and waits until it has chosen one.
  void StartDisplay() {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    m_xvfb = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24",
                    "-nolisten", "tcp"},
                   fds[1]);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
      number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    setenv("DISPLAY", (":" + number).c_str(), 1);
  }

  bool m_withTray;
  bool m_withWindowManager;
  pid_t m_xvfb = -1;
  pid_t m_trayer = -1;
  pid_t m_windowManager = -1;
  RecordingHook m_hook;
};

} // namespace

void Install(bool withTray, bool withWindowManager) {
  ::testing::AddGlobalTestEnvironment(new Environment(withTray, withWindowManager));
}

std::vector<ShownDialog> TakeDialogs() {
  std::vector<ShownDialog> taken;
  taken.swap(g_dialogs);
  return taken;
}

void SetDialogResponder(std::function<int(wxDialog&)> responder) {
  g_responder = std::move(responder);
}

void Pump() {
  for (int i = 0; i < 5; ++i) {
    wxTheApp->Yield(true);
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();
  }
}

bool PumpUntil(const std::function<bool()>& done, double seconds) {
  const int rounds = static_cast<int>(seconds * 50);
  for (int i = 0; i < rounds; ++i) {
    Pump();
    if (done())
      return true;
    wxMilliSleep(20);
  }
  Pump();
  return done();
}

unsigned short FreePort() {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

std::string HttpGet(unsigned short port, const std::string& target, const std::string& host) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec)
    return "";
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  asio::write(socket, asio::buffer(request), ec);
  std::string answer;
  asio::read(socket, asio::dynamic_buffer(answer), ec);  // the server closes after one answer
  return answer;
}

std::string DataFolder() { return g_dataHome + "/Fendrel"; }

namespace {

// Every service start asks the tunnel service for updates: tests that name
// no service get a loopback port where nothing listens.
std::string WithLocalService(const std::string& text) {
  Json::Value settings;
  std::istringstream in(text);
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &settings, nullptr) ||
      !settings.isObject() || settings.isMember("tunvio_url"))
    return text;
  settings["tunvio_url"] = "http://127.0.0.1:1";
  return Json::writeString(Json::StreamWriterBuilder(), settings);
}

} // namespace

std::string SettingsFile() { return DataFolder() + "/FendrelShare.dat"; }

void WriteSettings(const std::string& text) {
  mkdir(DataFolder().c_str(), 0700);
  std::ofstream(SettingsFile()) << WithLocalService(text);
  // The store is loaded once per process; an earlier test may have opened it.
  JsonConfig::GetInstance(http::server2::g_program_name, DataFolder().c_str())->load();
}

std::string ReadSettings() {
  std::ifstream in(SettingsFile());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

uint32_t BigEndian32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Position of the lowest set bit of a colour mask, and the channel it selects.
unsigned Channel(uint32_t pixel, uint32_t mask) {
  if (mask == 0)
    return 0;
  int shift = 0;
  while (!((mask >> shift) & 1))
    ++shift;
  return (pixel & mask) >> shift;
}

// Reads a window as dumped by xwd (a true-colour Z pixmap,
// as Xvfb's 24-bit screen gives).
// The X window of a top-level window, or 0. GTK is already loaded by the
// toolkit; its two calls are looked up rather than compiled against.
unsigned long XWindowOf(wxWindow* window) {
  using get_window_fn = void* (*)(void*);
  using get_xid_fn = unsigned long (*)(void*);
  const auto get_window = reinterpret_cast<get_window_fn>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
  const auto get_xid = reinterpret_cast<get_xid_fn>(dlsym(RTLD_DEFAULT, "gdk_x11_window_get_xid"));
  void* own = get_window && window->GetHandle() ? get_window(window->GetHandle()) : nullptr;
  return own && get_xid ? get_xid(own) : 0;
}

// `xwdTarget` is "-root" or "-id XID".
bool ReadWindow(const std::string& xwdTarget, wxImage* image) {
  const std::string dump = g_dataHome + "/root.xwd";
  const std::string command = "xwd " + xwdTarget + " -silent -out '" + dump + "'";
  // The toolkit reaps children itself, so the exit status may be lost: look at the file.
  (void)std::system(command.c_str());
  std::ifstream in(dump, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 100) {
    std::fprintf(stderr, "xwd wrote %zu bytes\n", data.size());
    return false;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  auto field = [&](int index) { return BigEndian32(bytes + 4 * index); };
  const uint32_t headerSize = field(0), width = field(4), height = field(5);
  const uint32_t byteOrder = field(7), bitsPerPixel = field(11), bytesPerLine = field(12);
  const uint32_t redMask = field(14), greenMask = field(15), blueMask = field(16);
  const uint32_t colours = field(19);
  const size_t start = headerSize + size_t(colours) * 12;
  const uint32_t pixelBytes = bitsPerPixel / 8;
  if (pixelBytes < 3 || data.size() < start + size_t(bytesPerLine) * height) {
    std::fprintf(stderr, "xwd dump not understood: %u bits per pixel, %zu bytes\n",
                 bitsPerPixel, data.size());
    return false;
  }
  image->Create(width, height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const unsigned char* p = bytes + start + size_t(y) * bytesPerLine + size_t(x) * pixelBytes;
      uint32_t pixel = 0;
      for (uint32_t i = 0; i < pixelBytes; ++i)
        pixel |= uint32_t(p[byteOrder == 0 ? i : pixelBytes - 1 - i]) << (8 * i);
      image->SetRGB(x, y, Channel(pixel, redMask), Channel(pixel, greenMask),
                    Channel(pixel, blueMask));
    }
  }
  return true;
}

} // namespace

namespace {

// GTK paints on its frame clock: give it a few frames.
void LetPaint() {
  for (int i = 0; i < 10; ++i) {
    Pump();
    wxMilliSleep(20);
  }
}

void SavePng(const wxImage& shot, const std::string& name) {
  mkdir((std::string(FENDREL_BINARY_DIR) + "/artifacts").c_str(), 0755);
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
    wxImage::AddHandler(new wxPNGHandler);
  EXPECT_TRUE(shot.SaveFile(ScreenshotPath(name), wxBITMAP_TYPE_PNG))
      << "screenshot " << name << " not saved";
}

} // namespace

void SaveScreenshot(wxWindow* window, const std::string& name) {
  LetPaint();
  wxImage shot;
  const unsigned long xid = window->IsTopLevel() ? XWindowOf(window) : 0;
  if (xid != 0) {
    // A window of its own is read directly: a dialog with an alpha visual
    // reads as black from the root window without a compositor.
    ASSERT_TRUE(ReadWindow("-id " + std::to_string(xid), &shot)) << "no screenshot of " << name;
  } else {
    wxImage screen;
    ASSERT_TRUE(ReadWindow("-root", &screen)) << "no screenshot of " << name;
    shot = screen.GetSubImage(window->GetScreenRect().Intersect(wxRect(screen.GetSize())));
  }
  SavePng(shot, name);
}

void SaveScreen(const std::string& name) {
  LetPaint();
  wxImage screen;
  ASSERT_TRUE(ReadWindow("-root", &screen)) << "no screenshot of " << name;
  SavePng(screen, name);
}

std::string ScreenshotPath(const std::string& name) {
  return std::string(FENDREL_BINARY_DIR) + "/artifacts/" + name + ".png";
}

std::string ReadText(const std::string& name) {
  // Screen text is small for OCR: read a copy three times as large.
  wxImage shot;
  if (!shot.LoadFile(ScreenshotPath(name), wxBITMAP_TYPE_PNG))
    return "";
  shot.Rescale(shot.GetWidth() * 3, shot.GetHeight() * 3, wxIMAGE_QUALITY_BICUBIC);
  const std::string large = g_dataHome + "/ocr.png";
  shot.SaveFile(large, wxBITMAP_TYPE_PNG);
  const std::string command = "tesseract '" + large + "' stdout -l chi_sim+eng 2>/dev/null";
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
      text.append(buffer, n);
    pclose(pipe);
  }
  std::string packed;
  for (const char c : text)
    if (!std::isspace(static_cast<unsigned char>(c)))
      packed += c;
  return packed;
}

} // namespace guitest
