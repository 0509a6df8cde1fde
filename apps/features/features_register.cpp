#include "apps/features/features_register.h"

#include "apps/features/srvflag_call.h"

void features_register() { srvflag_register(); }
