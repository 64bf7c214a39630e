// The confinement a thumbnailer process puts itself in before it reads any picture.
#pragma once

#include <cstdint>
#include <string>

namespace http {
namespace server2 {

// No core files, at most `memory_bytes` of address space (not in sanitizer
// builds, whose shadow memory needs far more), a lower priority, and no
// network: creating any socket but a local one fails. False with `why` when
// a step could not be taken.
bool confine_thumbnailer(std::uint64_t memory_bytes, std::string& why);

// Once the process has used `milliseconds` more CPU time from now on, the
// kernel ends it (SIGXCPU). Armed before each picture, disarmed after it.
bool arm_cpu_limit(unsigned milliseconds);
void disarm_cpu_limit();

} // namespace server2
} // namespace http
