#pragma once
// Inside platform/service: where a service's run-time files live and how its
// status is kept.

#include "platform/service/service.h"

#include <string>

namespace platform::service::detail {

// run/services/<name>.<suffix>, the name folded to lower case and escaped.
std::string ServiceFile(const std::string& utf8Name, const char* suffix);

// The status file: the service's process and its last reported status.
bool WriteStatusFile(const std::string& utf8Name, int pid, const SERVICE_STATUS& status);
// False when there is none; a status whose process is gone reads as stopped.
bool ReadStatusFile(const std::string& utf8Name, int& pid, SERVICE_STATUS& status);

DWORD WaitMilliseconds();

// The environment variable through which StartService tells a program the
// service it is to run and the one-time token that proves it.
inline constexpr const char* kStartVariable = "VARNICK_SERVICE_START";

} // namespace platform::service::detail
