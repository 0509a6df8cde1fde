#include "system/system_state.h"

ms_timestamp start_time;
