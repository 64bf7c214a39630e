// TEMPORARY: stands in for the server thread until the web file server is in
// the tree; every start is refused, so the window stays in its stopped state.
#include "gui/FileServerThread.h"

#include <stdexcept>

FileServerThread::FileServerThread(MainDialog* dialog) : m_dialog(dialog) {
  throw std::runtime_error("the web file server is not built in yet");
}
FileServerThread::~FileServerThread() = default;
int FileServerThread::Entry() { return -1; }
void FileServerThread::StartThread() {}
void FileServerThread::StopServer() {}
void FileServerThread::JoinThread() {}
