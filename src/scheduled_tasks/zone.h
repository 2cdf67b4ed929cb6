// Time zones of scheduled tasks: IANA zones read from the system's zoneinfo
// and the host's zone, on Abseil's time-zone engine. Abseil reads and
// applies the zone data; this layer only decides which bytes it is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <absl/time/time.h>

namespace qm::scheduled_tasks {

// Letters, digits, "/", "_", "-" and "+" only, no leading "/", no "." or
// ".." component: the only names that reach the zone loader, so a task can
// never make the daemon open another file (or a FIFO that blocks it).
bool looks_like_iana_zone_name(std::string_view name);

// The zone database folder: TZDIR when set and not empty, else the first of
// /usr/share/zoneinfo, /usr/share/lib/zoneinfo and /etc/zoneinfo that exists.
std::string zoneinfo_dir();

// A zone of the database by IANA name; none for a name that is not an IANA
// name, is absent, or whose file does not parse. Loaded zones are cached.
std::optional<absl::TimeZone> load_named_zone(const std::string& name);

// A zone from a POSIX TZ string such as "XST-5:30" or
// "EST5EDT,M3.2.0,M11.1.0"; none when it does not parse.
std::optional<absl::TimeZone> load_posix_zone(const std::string& spec);

// The host's zone from these inputs: TZ (an IANA name, with or without a
// leading ":", or a POSIX string), else the zone file at `localtime_path`,
// else UTC.
absl::TimeZone resolve_host_zone(const std::optional<std::string>& tz, const std::string& localtime_path);

// The host's zone for this process (TZ and /etc/localtime), resolved once.
absl::TimeZone host_time_zone();

}  // namespace qm::scheduled_tasks
