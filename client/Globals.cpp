#include "client/Globals.h"

namespace cli {

int verbose_count = 0;
int quiet_count = 0;
int banner_shown = 0;

asio::io_context control_io_context;

const char* const kManageGroup = "Manage connections";
const char* const kUtilityGroup = "Utility";
const char* const kSettingsGroup = "Connection settings";
const char* const kHiddenGroup = "";

const char* const kClientVersion = kovrel::release_number;

}  // namespace cli
