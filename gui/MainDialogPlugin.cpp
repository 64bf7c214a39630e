// The main window's download and install of the tunnel plugin, with its progress dialog.
#include "gui/MainDialog.h"
#include "common/DataFolder.h"
#include "common/JsonConfig.h"
#include "common/Logger.h"
#include "common/program.h"
#include "gui/CorvaneProxyLoginDialg.h"
#include "gui/FileServerThread.h"
#include "gui/LocalAddress.h"
#include "gui/ModalDialogs.h"
#include "gui/MainApp.h"
#include "gui/MyServer.h"
#include "gui/MyTaskBarIcon.h"
#include "gui/MyTreeItemData.h"
#include "gui/NumberText.h"
#include "gui/Pictures.h"
#include "gui/ServerStatusEvent.h"
#include "gui/SharePasswordDialog.h"
#include "gui/ThumbnailSetting.h"
#include "gui/UploadSetting.h"
#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/sckaddr.h>
#include <wx/utils.h>
#include "net/NetWorkHelper.h"
#include <boost/bind/bind.hpp>
#include <boost/filesystem/operations.hpp>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <future>

namespace {

// The foreground plugin download lands in the data folder, beside the
// plugin, never in whatever folder the program was started from.
std::string get_api_dll_tmp_path() {
  return http::server2::server::plugin_data_folder() + "/proxy.client.api.tmp";
}

void RemoveQuietly(const std::string& path) {
  boost::system::error_code ec;
  boost::filesystem::remove(path, ec);
}

// Ends a download this window no longer wants and waits until it has let go
// of its file: the next body read sees the flag, and a download that reads
// nothing more is ended by the time-out.
void EndDownload(const boost::shared_ptr<http2::HttpResult>& result, std::atomic<bool>& cancel) {
  cancel = true;
  result->wait(2);
}

} // namespace

bool MainDialog::download_and_depress_proxy_plugins() {
  // Held to the end: a stop while the loop below lets events run (a forced
  // update) must not destroy the server this function still uses.
  const std::shared_ptr<FileServerThread> service = m_fileServerThread;
  if (!service || !service->m_server || m_downloadCancel)
    return false;
  MyServer& server = *service->m_server;
  const boost::shared_ptr<http2::NetWorkHelper> network = server.helper();
  if (!network)
    return false;

  const std::string url = server.get_proxy_client_plugin_url();
  const std::string temporary = get_api_dll_tmp_path();
  const auto cancel = std::make_shared<std::atomic<bool>>(false);
  m_downloadCancel = cancel;
  const boost::shared_ptr<http2::HttpResult> result = network->async_download_file(
      url, temporary, [cancel](unsigned int, unsigned int, int) { return !*cancel; },
      MyServer::plugin_download_limits());
  Logger::info("begin to download... url:");
  Logger::info(url);

  {
    // Repaints go on while the header is awaited, clicks do not.
    wxWindowDisabler disabler;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!result->header_complete() && !result->complete() && !*cancel &&
           std::chrono::steady_clock::now() < deadline) {
      Logger::info("wait read header...");
      wxTheApp->Yield(true);
      wxMilliSleep(50);
    }
  }
  // Whatever the outcome, the download has let go of its file by now.
  const auto finish = [&](bool ok) {
    RemoveQuietly(temporary);
    m_downloadCancel.reset();
    if (m_exitAfterDownload)
      CallAfter(&MainDialog::__OnServerExit);
    return ok;
  };
  if (*cancel) {
    EndDownload(result, *cancel);
    return finish(false);
  }
  if (!result->header_complete() && !result->complete())
    EndDownload(result, *cancel);
  // Beyond an int the dialog cannot count: show the bytes without a fraction.
  const std::uint64_t announced = result->content_length();
  const long length = announced <= INT_MAX ? static_cast<long>(announced) : 0;
  Logger::info("header_complete()!");

  if (result->complete() && !result->success()) {
    // Kept in the status line too, after the local start's message.
    m_statusText->SetLabel(_(L"不能连接互联网,外网共享失败！"));
    MarkStatus(true);
    m_statusSizer->Layout();
    wxMessageBox(_(L"不能连接互联网,外网共享失败！"), _(L"错误"), wxOK | wxICON_ERROR | wxCENTRE, this);
    return finish(false);
  }

  wxProgressDialog dialog(_(L"下载..."), _(L"下载外网访问插件"), static_cast<int>(length), this,
                          wxPD_CAN_ABORT | wxPD_APP_MODAL | wxPD_AUTO_HIDE);
  bool cancelled = false;
  while (!result->complete()) {
    const long done = result->readed_length();
    const bool goOn =
        length != 0
            ? dialog.Update(static_cast<int>(std::min(done, length)),
                            wxString::Format(_(L"已下载 %ld/%ld 字节"), done, length))
            : dialog.Pulse(wxString::Format(_(L"已下载 %ld字节"), done));
    if (!goOn || *cancel) {
      cancelled = true;
      break;
    }
    // Timers and the worker's status events run too; a short pause keeps
    // the loop from spinning a core.
    wxTheApp->Yield(true);
    wxMilliSleep(20);
  }

  bool ok = false;
  if (cancelled) {
    Logger::info("user cancel download!");
    EndDownload(result, *cancel);
    m_statusText->SetLabel(_(L"下载已取消!"));
    m_statusSizer->Layout();
  } else if (result->success()) {
    Logger::info("Download success!");
    dialog.Update(static_cast<int>(length), _(L"下载完成！"));
    m_statusText->SetLabel(_(L"开始解压缩..."));
    m_statusSizer->Layout();
    wxTheApp->Yield(true);
    // The signature's download, the check and the decompression take their
    // time on a thread of their own; the window keeps painting meanwhile.
    // A signature that cannot be had fails the check like a wrong one.
    std::future<bool> installed = std::async(std::launch::async, [&server, temporary] {
      server.download_plugin_signature(30);
      return server.depress_proxy_client_api(temporary);
    });
    while (installed.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
      wxTheApp->Yield(true);
    ok = installed.get();
  } else {
    Logger::info("Download plugin failed!");
    m_statusText->SetLabel(_(L"下载失败!"));
    MarkStatus(true);
    m_statusSizer->Layout();
    dialog.Update(static_cast<int>(length), _(L"下载失败！"));
  }

  if (!ok) {
    Logger::info("Decompress failed!");
    dialog.Update(dialog.GetValue(), _(L"解压缩失败"));
  }
  dialog.Hide();
  return finish(ok);
}

