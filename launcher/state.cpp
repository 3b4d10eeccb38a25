/*
 * Holds start-up paths and handles; while jobHandle is 0, stopServer skips the job.
 */
#include "state.h"

namespace velmo {

std::string appDir;
std::string dataDir;
std::string nodeExe;
Handle quitEvent = 0;
Handle openEvent = 0;
Handle jobHandle = 0;

}  // namespace velmo
