// Logs many records and returns at once: the log must still hold them all.
#include "common/Logger.h"

#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 3)
    return 2;
  Logger::initInstance(argv[1], "FendrelShare", false);
  const int count = std::atoi(argv[2]);
  // From another thread too, as the program's worker threads do.
  std::thread worker([count] {
    for (int i = 0; i < count; ++i)
      Logger::error("line ", i);
  });
  worker.join();
  Logger::error("Stop io_service!");
  return 0;
}
