#pragma once
// Gathers the facts of a problem report through the platform: nothing here
// opens the books or a backup, or reads an environment variable's value.

#include <string>
#include <vector>

#include "report/report_summary.h"

namespace velmo {

ReportFacts gatherReportFacts();

// The user's Documents folder (the known folder, else USERPROFILE\Documents).
std::string documentsPath();

// Every spelling of the user's profile folder that the report must hide.
std::vector<std::string> profileSpellings();

// The names of the environment's proxy settings (HTTP_PROXY, no_proxy...),
// from entries "NAME=VALUE"; never their values.
std::vector<std::string> proxyNames(const std::vector<std::string>& environment);

}  // namespace velmo
