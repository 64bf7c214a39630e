// One web file server assembled from the current settings, run on a worker thread.
#include "gui/FileServerThread.h"

#include "common/JsonConfig.h"
#include "gui/MainDialog.h"
#include "gui/MyServer.h"
#include "gui/NumberText.h"
#include "gui/ServerStatusEvent.h"
#include "gui/SharePasswordDialog.h"
#include "gui/ThumbnailSetting.h"
#include "gui/UploadSetting.h"

#include <boost/thread/thread.hpp>

#include <chrono>
#include <climits>
#include <stdexcept>

FileServerThread::FileServerThread(MainDialog* dialog) : m_dialog(dialog) {
  JsonConfig* config = dialog->config();
  const std::string address = config->get_string("address", "0.0.0.0");
  const std::string port = config->get_string("port", "7788");
  const std::string threadNum = config->get_string("thread_num", "4");

  std::string folder = dialog->SharedFolder().utf8_string();
  if (folder.empty())
    folder = JsonConfig::current_directory();

  long long threads = 0;
  if (!ParseWholeNumber(threadNum, &threads) || threads > INT_MAX)
    throw std::invalid_argument("thread_num is not a whole number");
  // The pool needs a thread to run any request at all.
  if (threads < 1)
    threads = 1;

  // Listing pages live 60 seconds, the cache's own default.
  m_cache = std::make_shared<http::server2::file_cache>(folder);
  m_cache->add_internal_regions();
  m_handler = std::make_shared<http::server2::file_server>(*m_cache);
  // Read at each start: a changed password applies from the next one.
  const std::string sharePassword = config->get_string("share_password", "");
  m_handler->set_share_password(sharePassword);
  m_handler->allow_upload(UploadsAllowed(config));
  if (ThumbnailsShown(config))
    m_handler->enable_thumbnails(http::server2::thumbnail_service::defaults());
  // Names that are not valid were refused when they were saved.
  const std::string hosts = SharePasswordDialog::AllowedHosts(config);
  for (const std::string& name : http::server2::host_check::split_names(hosts))
    m_handler->hosts().allow(name);
  m_port = port;
  m_options = std::make_shared<http::server2::server_options>(*m_handler);
  // The tunnel may start at any time while the service runs.
  m_options->address(address).port(port).reuse_address(true).proxied_listener(true).thread_pool(
      std::make_shared<httpd::thread_pool>(static_cast<int>(threads)));
  m_server = std::make_shared<MyServer>(*m_options, *m_cache, dialog);
  m_server->m_sharePasswordSet = !sharePassword.empty();
}

FileServerThread::~FileServerThread() {
  // The owner stops and joins first; this only guards against a thread left
  // running (a second stop would report the tunnel stop again).
  if (m_thread && m_thread->joinable()) {
    StopServer();
    JoinThread();
  }
}

int FileServerThread::Entry() {
  if (!m_server)
    return -1;
  try {
    PostServerStatus(m_dialog, 0, 0, _(L"文件服务启动成功!"));
    {
      std::lock_guard<std::mutex> lock(m_startMutex);
      m_startPosted = true;
    }
    m_startPostedChanged.notify_all();
    m_server->run();
    PostServerStatus(m_dialog, 0, 0, _(L"文件服务已经停止!"));
    return 0;
  } catch (const std::exception& e) {
    m_failed = true;
    // Never listening is what users meet (a port taken by another program):
    // say so in their words; anything later is a technical failure.
    const bool listened = m_server->wait_until_listening(std::chrono::milliseconds(0)) != 0;
    const wxString text = !listened ? ListenFailureText(wxString::FromUTF8(m_port))
                              : wxString::FromUTF8(e.what());
    PostServerStatus(m_dialog, 0, SERVER_STATUS_FAILED, text);
    return -1;
  }
}

void FileServerThread::StartThread() {
  m_thread = std::make_shared<boost::thread>([this] { Entry(); });
  // The start message goes first: whatever the window shows next (a tunnel
  // step, a cancelled download) must not be overwritten by it later.
  std::unique_lock<std::mutex> lock(m_startMutex);
  m_startPostedChanged.wait_for(lock, std::chrono::seconds(5), [this] { return m_startPosted; });
}

unsigned short FileServerThread::WaitUntilListening(std::chrono::milliseconds timeout) {
  return m_server ? m_server->wait_until_listening(timeout) : 0;
}

void FileServerThread::StopServer() {
  if (m_server)
    m_server->stop();
}

void FileServerThread::JoinThread() {
  if (m_thread && m_thread->joinable())
    m_thread->join();
}
