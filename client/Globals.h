#pragma once

#include <asio/io_context.hpp>

#include "kovrel/Version.h"

namespace cli {

// Process-wide state of one client run; the client has a single thread.
extern int verbose_count;  // occurrences of -v/--verbose
extern int quiet_count;    // occurrences of -q/--quiet/--nologo; non-zero hides the banner
extern int banner_shown;   // 1 once the banner has been printed

// The one event-loop object; never run, only used for blocking socket calls.
extern asio::io_context control_io_context;

// Help groups of the command tree; an empty group hides its members from the help.
extern const char* const kManageGroup;
extern const char* const kUtilityGroup;
extern const char* const kSettingsGroup;
extern const char* const kHiddenGroup;

// The client's release number.
extern const char* const kClientVersion;
constexpr int kVersionMajor = kovrel::release_major;
constexpr int kVersionMinor = kovrel::release_minor;
constexpr int kVersionPatch = kovrel::release_patch;

}  // namespace cli
