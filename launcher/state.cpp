#include "state.h"

namespace velmo {

std::string appDir;
std::string dataDir;
std::string nodeExe;
Handle quitEvent = 0;
Handle openEvent = 0;
Handle jobHandle = 0;
std::string port = "3001";
int portNumber = 3001;
std::string accessKey;

std::string booksPath() {
  // dataDir is a clean path (the start-up joins it), so this is what joining gives.
  return dataDir + "\\app.db";
}

}  // namespace velmo
